#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brask/async/bounded_channel.h"
#include "brask/async/broadcast.h"
#include "brask/async/rw_lock.h"
#include "brask/async/watch.h"
#include "brask/core/capped_log.h"
#include "brask/core/events.h"
#include "brask/core/records.h"
#include "brask/core/time.h"
#include "brask/harness/budget.h"
#include "brask/harness/runtime.h"
#include "brask/harness/session_logs.h"
#include "brask/store/store.h"

namespace brask::server::session {

inline constexpr std::size_t kEventBroadcastCapacity = 256;
inline constexpr std::size_t kInterventionCapacity = 64;
// Recorded events kept per session; older ones are dropped (and counted) as new ones arrive.
inline constexpr std::size_t kMaxRecordedEvents = 10'000;

// Interrupted: a run of the built-in agent that was under way when the server stopped (its
// record came back from the durable store; the run did not).
enum class SessionStatus : std::uint8_t {
  Pending,
  Running,
  Paused,
  Completed,
  Failed,
  Cancelled,
  Interrupted
};

// The statuses' names, in `SessionStatus` order.
inline constexpr std::array<std::string_view, 7> kStatusTexts = {
    "pending", "running", "paused", "completed", "failed", "cancelled", "interrupted"};

std::string_view status_text(SessionStatus status);
// The status a text names (as status_text writes it); nothing for any other text.
std::optional<SessionStatus> status_from_text(std::string_view text);

using EventSender = async::BroadcastSender<core::SharedEvent>;
using EventReceiver = async::BroadcastReceiver<core::SharedEvent>;
using InterventionSender = async::Sender<core::Intervention>;
using InterventionReceiver = async::Receiver<core::Intervention>;

// What one session's record of events may hold: their bytes in all (event_texts.h weighs them),
// and the bytes of one text of an event that comes from outside, beyond which it is cut.
struct RecordLimits {
  std::size_t max_event_bytes = std::size_t{64} << 20;
  std::size_t max_text_bytes = std::size_t{256} << 10;
};

struct EventWeight {
  std::size_t operator()(const core::SharedEvent& event) const;
};

// The latest events a session's pipeline has processed: a long session keeps its newest events
// and a count of the older ones it let go, within a count and (once its store admits it) the
// byte budget of its limits; and a count of the texts cut from the events it was fed.
class EventLog final : public core::CappedLog<core::SharedEvent, EventWeight>,
                       public harness::KeptLog {
 public:
  explicit EventLog(std::size_t capacity = kMaxRecordedEvents,
                    std::shared_ptr<harness::SessionFigures> figures = nullptr)
      : CappedLog(capacity), figures_(std::move(figures)) {}

  // Records `event` and counts it into the session's figures.
  std::uint64_t record(const core::SharedEvent& event) {
    if (figures_) figures_->take_event(*event);
    return append(event);
  }

  void apply(const RecordLimits& limits) {
    max_text_bytes_.store(limits.max_text_bytes, std::memory_order_relaxed);
    limit_bytes(limits.max_event_bytes);
  }
  std::size_t max_text_bytes() const { return max_text_bytes_.load(std::memory_order_relaxed); }

  void add_cut_texts(std::uint64_t count) {
    cut_texts_.fetch_add(count, std::memory_order_relaxed);
  }
  std::uint64_t cut_texts() const { return cut_texts_.load(std::memory_order_relaxed); }

  // Told of the agent's `failed` events as they are recorded.
  void listen(harness::LogListenerPtr listener) { listener_.set(std::move(listener)); }
  harness::LogListenerPtr listener() const { return listener_.get(); }

 private:
  std::atomic<std::size_t> max_text_bytes_{RecordLimits{}.max_text_bytes};
  std::atomic<std::uint64_t> cut_texts_{0};
  std::shared_ptr<harness::SessionFigures> figures_;
  harness::ListenerSlot listener_;
};

// Appends every event the pipeline processes to `log`.
harness::EventObserverPtr event_recorder(std::shared_ptr<EventLog> log);

// The part of a session whose agent runs elsewhere and reports its own events (external.h).
struct ExternalRun;

// The receiving ends of a new session's channels, handed to its run.
struct RunEnds {
  std::optional<InterventionReceiver> interventions;
  std::optional<async::Watch<bool>> cancel;
};

struct SessionState {
  std::string id;
  std::string task;
  std::string agent_type;  // as the client sent it
  std::string preset;      // as the client sent it
  SessionStatus status = SessionStatus::Pending;
  core::Timestamp created_at;
  std::optional<core::Timestamp> completed_at;
  std::optional<harness::HarnessResult> result;
  // Counted as the three logs below take their records (declared first: they are made with it).
  std::shared_ptr<harness::SessionFigures> figures = std::make_shared<harness::SessionFigures>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>(kMaxRecordedEvents, figures);
  std::shared_ptr<harness::IssueLog> issues =
      std::make_shared<harness::IssueLog>(harness::kMaxKeptIssues, figures);
  std::shared_ptr<harness::InterventionLog> interventions =
      std::make_shared<harness::InterventionLog>(harness::kMaxKeptInterventions, figures);
  // Set for a session fed with an agent's own events; such a session has no run of the mock
  // agent.
  std::shared_ptr<ExternalRun> external;
  // What the session spent against its limits; none for a session without budgets.
  std::shared_ptr<harness::SessionBudget> budget;
  EventSender event_sender;
  InterventionSender intervention_sender;
  async::Watch<bool> cancel_sender;

  // A pending record with fresh channels; `ends` receives the receiving ends for the run.
  static SessionState create(std::string id, std::string task, std::string agent_type,
                             std::string preset, RunEnds* ends = nullptr);
};

// Sessions a store keeps at most. Making room lets go of the oldest finished sessions; while
// every kept session is still live, no new one is made.
inline constexpr std::size_t kMaxSessions = 10'000;

// Completed, failed, cancelled or interrupted: the session's run and streams are over.
bool is_finished(SessionStatus status);

using SessionIndex = std::map<std::string, SessionState, std::less<>>;

// Why a store made no new session: it keeps `limit` sessions, every one of them a live run of the
// built-in agent.
struct StoreFull {
  std::size_t limit = 0;
  std::string message() const;
};

// Hears every session the store admits, whatever made it: it hands back the listener its logs
// tell of what they take (the server's alerts).
class SessionWatch {
 public:
  virtual ~SessionWatch() = default;
  virtual harness::LogListenerPtr listener_for(const SessionState& record) = 0;
};

// The sessions by id, at most `limit()` of them. New sessions come in through `admit`, which makes
// room and applies the record limits; everything else (finding, listing, updating, deleting) is
// the map's own.
class SessionMap : public SessionIndex {
 public:
  SessionMap() = default;
  // At least one session is kept.
  explicit SessionMap(std::size_t limit, RecordLimits records = {},
                      std::shared_ptr<SessionWatch> watch = nullptr);

  // Adds `record` under its id; an id already taken keeps its session and lets nothing go. When
  // the map is full, the finished sessions created first are taken out to make room, then, if
  // that is not enough, the live sessions fed from outside that were fed least recently (an agent
  // that stopped reporting must not hold the room of new ones); they are handed back (a record
  // may hold thousands of events: the caller drops them once it has let go of the store's lock).
  // Refuses, changing nothing, when the rest are all runs of the built-in agent.
  [[nodiscard]] std::expected<std::vector<node_type>, StoreFull> admit(SessionState record);

  std::size_t limit() const { return limit_; }
  const RecordLimits& record_limits() const { return records_; }
  // Finished sessions let go to make room, over the store's life.
  std::uint64_t evicted() const { return evicted_; }
  // New sessions refused since the last one was admitted.
  std::uint64_t refused_in_a_row() const { return refused_in_a_row_; }

  // The durable store the records write through (none: memory only). Set before the map is
  // shared; `admit` hands each new record's logs to it, and writes what they hold already.
  void keep_in(std::shared_ptr<store::Store> store) { store_ = std::move(store); }
  // Hands `record`'s logs the listener the map's watch has for it (every admitted session's).
  void watch(SessionState& record) const;
  const std::shared_ptr<store::Store>& store() const { return store_; }
  // Writes the session's own row (its status, end and result) after a change; nothing without a
  // store.
  void keep(const SessionState& record) const;
  // Deletes session `id`'s rows; nothing without a store.
  void forget(const std::string& id) const;

 private:
  std::shared_ptr<store::Store> store_;
  std::size_t limit_ = kMaxSessions;
  RecordLimits records_;
  std::shared_ptr<SessionWatch> watch_;
  std::uint64_t evicted_ = 0;
  std::uint64_t refused_in_a_row_ = 0;
};

// The server's sessions: one asynchronous readers-writer lock over the map, shared by handle.
using SessionStore = std::shared_ptr<async::RwLock<SessionMap>>;

SessionStore new_store(std::size_t limit = kMaxSessions, RecordLimits records = {},
                       std::shared_ptr<SessionWatch> watch = nullptr);

// Adds `record` to the store (see SessionMap::admit) under its exclusive lock and logs how many
// finished sessions it let go, and when refusals begin and end (one line each, not one per
// refused request). Callers name the call before awaiting it (its by-value argument
// must not live across the co_await with g++ 12).
[[nodiscard]] boost::asio::awaitable<std::expected<void, StoreFull>> add_session(
    SessionStore store, SessionState record);

// Where an intervention sent to a session's run went.
enum class Delivery : std::uint8_t { Sent, ChannelFull, NoSession };

// Offers a copy of `intervention` to the run of session `id` without waiting: a full or closed
// channel (the run has ended) refuses it. One taken joins the session's interventions and, for a
// session fed with its agent's own events, is also pushed to that session's WebSocket
// subscribers. Callers pass a named value (no
// temporaries across a co_await with g++ 12).
boost::asio::awaitable<Delivery> send_intervention(const SessionStore& store, const std::string& id,
                                                   const core::Intervention& intervention);

}  // namespace brask::server::session
