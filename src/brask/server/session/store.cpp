/*
 * Keeps the server's sessions by id under an asynchronous readers-writer lock, each recording its
 * events through EventRecorder into its EventLog. add_session takes the exclusive lock and calls
 * SessionMap::admit. admit makes room by extracting finished sessions, then live externally fed
 * ones, and then gives the new record its limits, listener and durable store. The extracted nodes
 * go back to add_session and are destroyed only after the lock is released. send_intervention
 * needs only the shared lock.
 */
#include "brask/server/session/store.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/server/session/event_texts.h"
#include "brask/server/session/external.h"
#include "brask/server/session/keeper.h"

namespace brask::server::session {
namespace texts {
inline constexpr std::string_view kStoreFull =
    "the server keeps at most {} sessions and every one of them is a live run of the built-in "
    "agent (pending or running): let one finish or delete one, then try again";
inline constexpr std::string_view kLogLetGo =
    "Session store full: let go of the oldest finished sessions, else of the live external "
    "sessions fed least recently";
inline constexpr std::string_view kLogRefusing =
    "Session store full of live sessions: refusing new ones";
inline constexpr std::string_view kLogTakingAgain = "Session store taking new sessions again";
}  // namespace texts

std::string_view status_text(SessionStatus status) {
  // at throws std::out_of_range for a value outside the seven names.
  return kStatusTexts.at(static_cast<std::size_t>(status));
}

std::optional<SessionStatus> status_from_text(std::string_view text) {
  const auto found = std::ranges::find(kStatusTexts, text);
  if (found == kStatusTexts.end()) return std::nullopt;
  // The position in kStatusTexts is taken as the enum's value, so the array must keep the enum's
  // order.
  return static_cast<SessionStatus>(found - kStatusTexts.begin());
}

namespace {

class EventRecorder final : public harness::EventObserver {
 public:
  explicit EventRecorder(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void on_event(const core::SharedEvent& event) override {
    if (log_->replaying()) return;
    const auto number = log_->record(event);
    if (const auto& keeper = log_->keeper()) keeper->keep_event(number, *event);
    // Only Failed events reach the listener, with the error they carry.
    if (const auto* failed = event->get_if<core::event::Failed>()) {
      if (auto listener = log_->listener()) listener->on_failed(failed->error);
    }
  }

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace

std::size_t EventWeight::operator()(const core::SharedEvent& event) const {
  return event_bytes(*event);
}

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

bool is_finished(SessionStatus status) {
  return status == SessionStatus::Completed || status == SessionStatus::Failed ||
         status == SessionStatus::Cancelled || status == SessionStatus::Interrupted;
}

std::string StoreFull::message() const {
  return fmt::format(texts::kStoreFull, limit);
}

SessionMap::SessionMap(std::size_t limit, RecordLimits records, std::shared_ptr<SessionWatch> watch)
    : limit_(std::max<std::size_t>(1, limit)), records_(records), watch_(std::move(watch)) {}

namespace {

// The first `count` of `sessions` by `earlier`, taken out of `map` into `released`.
template <typename Earlier>
void release_first(SessionMap& map, std::vector<SessionMap::iterator>& sessions, std::size_t count,
                   Earlier earlier, std::vector<SessionMap::node_type>& released) {
  // count never exceeds sessions.size(), because admit checks both lists hold enough first.
  // Extracting a node invalidates only that node's iterator, so the others in the vector stay
  // usable.
  const auto cut = sessions.begin() + static_cast<std::ptrdiff_t>(count);
  std::partial_sort(sessions.begin(), cut, sessions.end(), earlier);
  for (auto at = sessions.begin(); at != cut; ++at) released.push_back(map.extract(*at));
}

}  // namespace

std::expected<std::vector<SessionMap::node_type>, StoreFull> SessionMap::admit(
    SessionState record) {
  std::vector<node_type> released;
  // A duplicate id discards record and returns an empty list, leaving refused_in_a_row_ as it was.
  if (contains(record.id)) return released;
  if (size() >= limit_) {
    // At the limit one slot is freed; a map already holding 10002 with limit 10000 frees 3.
    const auto needed = size() - limit_ + 1;
    std::vector<iterator> finished;
    std::vector<iterator> fed_from_outside;
    for (auto at = begin(); at != end(); ++at) {
      // Live sessions without an external run are never candidates, so they can only lead to a
      // refusal.
      if (is_finished(at->second.status)) {
        finished.push_back(at);
      } else if (at->second.external) {
        fed_from_outside.push_back(at);
      }
    }
    if (finished.size() + fed_from_outside.size() < needed) {
      ++refused_in_a_row_;
      return std::unexpected(StoreFull{limit_});
    }
    // Ties on time are broken by id, so the order is total and the choice repeatable.
    const auto created_first = [](iterator a, iterator b) {
      return std::tie(a->second.created_at, a->first) < std::tie(b->second.created_at, b->first);
    };
    const auto fed_first = [](iterator a, iterator b) {
      return std::pair(a->second.external->last_fed(), a->first) <
             std::pair(b->second.external->last_fed(), b->first);
    };
    released.reserve(needed);
    // Finished sessions go first, and only the remainder comes from the externally fed ones. For
    // example, needed 3 with one finished frees that one and the two fed least recently.
    const auto old_ones = std::min(needed, finished.size());
    release_first(*this, finished, old_ones, created_first, released);
    release_first(*this, fed_from_outside, needed - old_ones, fed_first, released);
    evicted_ += needed;
    // Each released id's durable rows are deleted, so restore_sessions will not bring it back.
    for (const auto& node : released) forget(node.key());
  }
  record.events->apply(records_);
  watch(record);
  if (store_) keep_record_in(store_, record);
  // The id is copied first because record is moved in the same call, and the order of argument
  // evaluation is unspecified.
  auto id = record.id;
  try_emplace(std::move(id), std::move(record));
  // Only a real admission resets the run of refusals that add_session logs.
  refused_in_a_row_ = 0;
  return released;
}

void SessionMap::watch(SessionState& record) const {
  if (!watch_) return;
  auto listener = watch_->listener_for(record);
  record.events->listen(listener);
  record.issues->listen(listener);
  record.interventions->listen(listener);
}

void SessionMap::keep(const SessionState& record) const {
  if (store_) store_->put_session(session_row(record));
}

void SessionMap::forget(const std::string& id) const {
  if (store_) store_->forget(id);
}

SessionStore new_store(std::size_t limit, RecordLimits records,
                       std::shared_ptr<SessionWatch> watch) {
  return std::make_shared<async::RwLock<SessionMap>>(SessionMap(limit, records, std::move(watch)));
}

boost::asio::awaitable<std::expected<void, StoreFull>> add_session(SessionStore store,
                                                                   SessionState record) {
  std::expected<std::vector<SessionMap::node_type>, StoreFull> admitted;
  std::size_t kept = 0;
  std::uint64_t refused_before = 0;
  {
    auto sessions = co_await store->lock();
    // Read before admit, so the warning fires only on the first refusal in a run and the recovery
    // line reports how many were refused.
    refused_before = sessions->refused_in_a_row();
    admitted = sessions->admit(std::move(record));
    kept = sessions->size();
  }
  const auto log = core::logger(core::kLogSessionManager);
  if (!admitted) {
    if (refused_before == 0) log->warn("{} limit={}", texts::kLogRefusing, admitted.error().limit);
    co_return std::unexpected(admitted.error());
  }
  if (refused_before != 0) log->info("{} refused={}", texts::kLogTakingAgain, refused_before);
  if (!admitted->empty()) {
    // Released sessions that were not finished are the live external ones taken to make room.
    const auto live = std::ranges::count_if(
        *admitted, [](const auto& node) { return !is_finished(node.mapped().status); });
    log->info("{} let_go={} live={} kept={}", texts::kLogLetGo, admitted->size(), live, kept);
  }
  co_return std::expected<void, StoreFull>{};
}

boost::asio::awaitable<Delivery> send_intervention(const SessionStore& store, const std::string& id,
                                                   const core::Intervention& intervention) {
  // Only the lookup in the map needs the lock, so it is taken shared.
  auto sessions = co_await store->lock_shared();
  const auto found = sessions->find(id);
  if (found == sessions->end()) co_return Delivery::NoSession;
  const auto status = found->second.intervention_sender.try_send(intervention);
  // A full or closed channel returns before anything is logged, so the log and the WebSocket push
  // hold only interventions the channel took.
  if (status != async::SendStatus::ok) co_return Delivery::ChannelFull;
  found->second.interventions->add_sent(intervention);
  if (found->second.external) found->second.external->pushed.send(intervention);
  co_return Delivery::Sent;
}

}  // namespace brask::server::session
