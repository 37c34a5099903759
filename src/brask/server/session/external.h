#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brask/core/error.h"
#include "brask/harness/external_session.h"
#include "brask/integrations/claude_code_answer.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"

// Sessions whose agent runs elsewhere and reports its own events: the HTTP events route and the
// integrations (hooks) create and feed them through the functions here.
namespace brask::server::session {

// Events one request may feed at most.
inline constexpr std::size_t kMaxEventsPerFeed = 10'000;
// Interventions sent through the API that a slow WebSocket subscriber may fall behind by.
inline constexpr std::size_t kPushedInterventionCapacity = 64;

using PushedInterventions = async::BroadcastSender<core::Intervention>;
using PushedInterventionReceiver = async::BroadcastReceiver<core::Intervention>;

// What makes an external session.
struct ExternalSpec {
  // The session's id; a fresh one when absent.
  std::optional<std::string> id;
  std::string task;
  std::string agent_type;  // as the client sent it
  std::string preset;      // as the client sent it (unknown text gives "solo")
  // The agent's id, given to events that name none.
  std::string agent_id = "agent";
  // The directory file references are checked against; empty: the server's working directory.
  std::string root;
  // The caller answers each tool call before it runs (a coding assistant's hooks): a cycle also
  // runs when a call starts, so that what its arguments show is answered before it runs.
  bool decides_tool_calls = false;
  // A cycle at every tool call's start, for a caller that refuses calls itself from the answer
  // (an agent framework's guardrail); stops for loops are still added.
  bool check_calls = false;
  // What the session may spend; none: no limit.
  std::shared_ptr<harness::SessionBudget> budget;
};

// How a session fed from outside was set up (its agent, preset, root, checks) as the durable
// store keeps it beside the session's row, and read back (nothing for text that does not read).
std::string spec_text(const ExternalSpec& spec);
std::optional<ExternalSpec> spec_from(std::string_view text);

// The external part of a session record: the harness session, the end of the record's
// intervention channel, where pause and resume sent through the API wait for the next feed, the
// broadcast that also pushes them to the session's WebSocket subscribers (the agent may listen
// there instead of waiting for its next feed), what a coding assistant's hook session holds
// between calls, and the session runner's pool where its feeds run, off the threads that answer
// requests (the pool itself, not a strand of it: a record may outlive the runner, and a strand
// must not). Shared by handle; its mutex is held for one feed at a time, never across a co_await,
// so one session's feeds run one at a time. What the session produces is kept in the record's
// logs, which the harness session writes to; this part keeps no copy of it.
struct ExternalRun {
  ExternalRun(harness::ExternalSession session, InterventionReceiver from_api,
              boost::asio::any_io_executor worker, const SessionState& record)
      : agent_id(session.agent_id()),
        worker(std::move(worker)),
        events(record.events),
        interventions(record.interventions),
        session(std::move(session)),
        from_api(std::move(from_api)) {}

  // When the session was last fed (or made): an idle session is ended, and a full store lets go
  // of the live session fed least recently first.
  std::chrono::steady_clock::time_point last_fed() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_fed_.load(std::memory_order_relaxed)));
  }
  void mark_fed(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    last_fed_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

  const std::string agent_id;
  // What made the session: a run rebuilt after a restart is made from it again.
  ExternalSpec spec;
  const boost::asio::any_io_executor worker;
  // The record's events: where the texts cut from what the session is fed are counted, and what
  // tells how long a text may be.
  const std::shared_ptr<EventLog> events;
  // The record's interventions, where the answers given to hook calls are kept.
  const std::shared_ptr<harness::InterventionLog> interventions;
  const PushedInterventions pushed =
      async::make_broadcast<core::Intervention>(kPushedInterventionCapacity);
  std::mutex mutex;  // guards the three below
  harness::ExternalSession session;
  InterventionReceiver from_api;
  // A stop in force, advice waiting to be said: what a hook session remembers between calls.
  integrations::HookDecisions hook;

 private:
  std::atomic<std::chrono::steady_clock::duration::rep> last_fed_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
};

enum class FeedRefusal : std::uint8_t {
  NoSession,    // no session has this id
  NotExternal,  // a session of the built-in agent
  Ended,        // completed or failed already
  TooMany,      // more than kMaxEventsPerFeed events
  BadEvent,     // an event that does not read; nothing of the request was fed
  BadSession,   // a session that cannot be made as asked (its root is no directory)
  StoreFull,    // no room for a new session: every kept session is still live
};

struct FeedError {
  FeedRefusal refusal;
  std::string message;
};

// What one feed found and chose: the interventions sent through the API since the last feed come
// first, then those of the cycles the events triggered; the issues those cycles found; and the
// session's status afterwards.
struct FeedAnswer {
  harness::FeedReport report;
  SessionStatus status = SessionStatus::Running;
};

// Adds a running external session to the store; its `started` event is recorded and streamed.
// Its feeds will run on the pool of `runs`. Refused when the root is not a readable directory
// (BadSession) or the store has no room (StoreFull). Answers the session's id.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, FeedError>> create_external_session(
    const SessionStore& store, Runner& runs, ExternalSpec spec);

// As above when `spec.id` names no session yet; an existing session of that id is left as it is
// (and may be one of the built-in agent, which a feed then refuses).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, FeedError>> ensure_external_session(
    const SessionStore& store, Runner& runs, ExternalSpec spec);

// Feeds one event or an array of them (the events' JSON form) to session `id`, all or nothing,
// on the runner's pool: reading the events and their cycles take none of the caller's thread, and
// one session's feeds run one at a time. A `completed` or `failed`
// event ends the session: the final cycle runs, its issues join the answer and the record gets its
// status, end time and result.
[[nodiscard]] boost::asio::awaitable<std::expected<FeedAnswer, FeedError>> feed_external_session(
    const SessionStore& store, const std::string& id, const nlohmann::json& events);

// Called on the runner's pool, with the run's mutex held, once a feed is done (and the session
// ended, if the feed ended it): what a caller decides from the answer in the same turn.
using AfterFeed = std::function<void(ExternalRun& run, const FeedAnswer& answer)>;

// As above for events made already (an integration's), then `after`.
[[nodiscard]] boost::asio::awaitable<std::expected<FeedAnswer, FeedError>> feed_external_events(
    const SessionStore& store, const std::string& id, std::vector<core::AgentEvent> events,
    const AfterFeed& after);

// Ends session `id` as completed (failed when the agent reported a failure), with a `completed`
// event of its own when the agent reported neither. Ending a session that has ended already
// changes nothing and answers its status.
[[nodiscard]] boost::asio::awaitable<std::expected<FeedAnswer, FeedError>>
complete_external_session(const SessionStore& store, const std::string& id);

// Ends session `id`, whose run is `run`, when that run has had no event for `idle`: its final
// cycle runs and the record ends as cancelled, a finished session like any other. Nothing when
// it was fed meanwhile or has ended already. True when it ended it.
boost::asio::awaitable<bool> end_idle_session(const SessionStore& store, const std::string& id,
                                              std::shared_ptr<ExternalRun> run,
                                              std::chrono::milliseconds idle);

// Starts session `spec.id` again when it was ended for idleness (status cancelled): a new run of
// the same record, which keeps its events, issues, interventions and live streams. Any other
// session is left as it is. Refused only when the new run cannot be made (BadSession).
[[nodiscard]] boost::asio::awaitable<std::expected<void, FeedError>> reopen_idle_session(
    const SessionStore& store, Runner& runs, ExternalSpec spec);

// Rebuilds the run of `record`, a session fed from outside that was running when the server
// stopped and whose logs the durable store has given back: a fresh pipeline made from `spec`
// goes over the recorded events, finding nothing anew and sending nothing (a loop begun before
// the stop is still counted after it), then takes new feeds. Not shared yet: called before the
// record is admitted. Fails as a new session does when its root is no longer a directory.
[[nodiscard]] core::Result<void> resume_external_run(SessionState& record, Runner& runs,
                                                     ExternalSpec spec);

}  // namespace brask::server::session
