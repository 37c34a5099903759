#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brask/async/bounded_channel.h"
#include "brask/async/broadcast.h"
#include "brask/async/rw_lock.h"
#include "brask/async/watch.h"
#include "brask/core/events.h"
#include "brask/core/records.h"
#include "brask/core/time.h"
#include "brask/harness/runtime.h"
#include "brask/server/session/intervention_log.h"
#include "brask/server/session/issue_log.h"

namespace brask::server::session {

inline constexpr std::size_t kEventBroadcastCapacity = 256;
inline constexpr std::size_t kInterventionCapacity = 64;
// Recorded events kept per session; older ones are dropped (and counted) as new ones arrive.
inline constexpr std::size_t kMaxRecordedEvents = 10'000;

enum class SessionStatus : std::uint8_t { Pending, Running, Paused, Completed, Failed, Cancelled };

std::string_view status_text(SessionStatus status);

using EventSender = async::BroadcastSender<core::SharedEvent>;
using EventReceiver = async::BroadcastReceiver<core::SharedEvent>;
using InterventionSender = async::Sender<core::Intervention>;
using InterventionReceiver = async::Receiver<core::Intervention>;

// The latest events a session's pipeline has processed, at most `capacity` of them: a long
// session keeps its newest events and a count of the older ones it let go. The run appends from
// its own task while routes read under the store's shared lock, so the list carries its own
// short-held mutex.
class EventLog {
 public:
  explicit EventLog(std::size_t capacity = kMaxRecordedEvents) : capacity_(capacity) {}

  void append(core::SharedEvent event);
  std::size_t size() const;
  // Events let go to make room, oldest first, over the session's life.
  std::uint64_t dropped() const;
  std::vector<core::SharedEvent> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<core::SharedEvent> events_;
  std::uint64_t dropped_ = 0;
  const std::size_t capacity_;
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
  std::optional<core::HealthScore> health_score;
  std::optional<harness::HarnessResult> result;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<IssueLog> issues = std::make_shared<IssueLog>();
  std::shared_ptr<InterventionLog> interventions = std::make_shared<InterventionLog>();
  // Set for a session fed with an agent's own events; such a session has no run of the mock
  // agent.
  std::shared_ptr<ExternalRun> external;
  EventSender event_sender;
  InterventionSender intervention_sender;
  async::Watch<bool> cancel_sender;

  // A pending record with fresh channels; `ends` receives the receiving ends for the run.
  static SessionState create(std::string id, std::string task, std::string agent_type,
                             std::string preset, RunEnds* ends = nullptr);
};

using SessionMap = std::map<std::string, SessionState, std::less<>>;

// The server's sessions: one asynchronous readers-writer lock over the map, shared by handle.
using SessionStore = std::shared_ptr<async::RwLock<SessionMap>>;

SessionStore new_store();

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
