#include "brask/server/session/store.h"

#include <array>

#include "brask/server/session/external.h"

namespace brask::server::session {

std::string_view status_text(SessionStatus status) {
  static constexpr std::array<std::string_view, 6> kTexts = {"pending",   "running", "paused",
                                                             "completed", "failed",  "cancelled"};
  return kTexts.at(static_cast<std::size_t>(status));
}

void EventLog::append(core::SharedEvent event) {
  core::SharedEvent released;  // freed after the lock is let go
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  if (events_.size() > capacity_) {
    released = std::move(events_.front());
    events_.pop_front();
    ++dropped_;
  }
}

std::size_t EventLog::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::uint64_t EventLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<core::SharedEvent> EventLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

namespace {

class EventRecorder final : public harness::EventObserver {
 public:
  explicit EventRecorder(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void on_event(const core::SharedEvent& event) override { log_->append(event); }

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace

harness::EventObserverPtr event_recorder(std::shared_ptr<EventLog> log) {
  return std::make_shared<EventRecorder>(std::move(log));
}

SessionState SessionState::create(std::string id, std::string task, std::string agent_type,
                                  std::string preset, RunEnds* ends) {
  SessionState state;
  state.id = std::move(id);
  state.task = std::move(task);
  state.agent_type = std::move(agent_type);
  state.preset = std::move(preset);
  state.created_at = core::utc_now();
  state.event_sender = async::make_broadcast<core::SharedEvent>(kEventBroadcastCapacity);
  auto [sender, receiver] = async::make_bounded_channel<core::Intervention>(kInterventionCapacity);
  state.intervention_sender = std::move(sender);
  state.cancel_sender = async::Watch<bool>(false);
  if (ends != nullptr) {
    ends->interventions = std::move(receiver);
    ends->cancel = state.cancel_sender;
  }
  return state;
}

SessionStore new_store() {
  return std::make_shared<async::RwLock<SessionMap>>();
}

boost::asio::awaitable<Delivery> send_intervention(const SessionStore& store, const std::string& id,
                                                   const core::Intervention& intervention) {
  auto sessions = co_await store->lock_shared();
  const auto found = sessions->find(id);
  if (found == sessions->end()) co_return Delivery::NoSession;
  const auto status = found->second.intervention_sender.try_send(intervention);
  if (status != async::SendStatus::ok) co_return Delivery::ChannelFull;
  found->second.interventions->add_sent(intervention);
  if (found->second.external) found->second.external->pushed.send(intervention);
  co_return Delivery::Sent;
}

}  // namespace brask::server::session
