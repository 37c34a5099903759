/*
 * Keeps held tool calls in a mutex-guarded map from id to Ticket. Every way out (a person's
 * answer, the timer in wait, drop_session, close) goes through settle, which settles an id only
 * once: it removes the ticket under the lock, remembers its verdict in a bounded record of settled
 * ids, and then sets the ticket's watched outcome outside the lock. A caller holds first and then
 * awaits wait, which races that outcome against a timer of the board's timeout.
 */
#include "brask/server/approvals/board.h"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brask/core/uuid.h"

namespace brask::server::approvals {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kByDashboard = "dashboard";
constexpr std::string_view kByTimeout = "timeout";
constexpr std::string_view kByShutdown = "shutdown";
constexpr std::string_view kByDeletion = "deleted";

// Counts a call inside `wait` for as long as it is there, however it leaves.
class Inside {
 public:
  // The count drops in the destructor, so a wait that leaves by exception or by its coroutine
  // being destroyed is uncounted too.
  explicit Inside(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~Inside() { --count_; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace

std::string_view decided_by(Verdict verdict) {
  switch (verdict) {
    case Verdict::Approved:
    case Verdict::Denied:
      return kByDashboard;
    case Verdict::TimedOut:
      return kByTimeout;
    case Verdict::Shutdown:
      return kByShutdown;
    case Verdict::Dropped:
      return kByDeletion;
  }
  // Reached only for a value outside the five enumerators.
  return kByTimeout;
}

ApprovalBoard::ApprovalBoard(Settings settings) : settings_(std::move(settings)) {}

std::expected<std::shared_ptr<ApprovalBoard::Ticket>, HoldRefusal> ApprovalBoard::hold(
    Approval approval) {
  if (!holds()) return std::unexpected(HoldRefusal::Off);
  // Any id, created time or deadline the caller set is overwritten; all are made before the lock
  // is taken.
  approval.id = core::new_uuid_text();
  approval.created = core::utc_now();
  approval.deadline = approval.created + settings_.timeout;
  auto ticket = std::make_shared<Ticket>(std::move(approval));
  std::lock_guard lock(mutex_);
  // Checked under the same lock close takes, so a racing hold is either refused here or already in
  // pending_ when close collects ids.
  if (closed_) return std::unexpected(HoldRefusal::Closed);
  if (pending_.size() >= kMaxPending) return std::unexpected(HoldRefusal::Full);
  pending_.emplace(ticket->approval.id, ticket);
  return ticket;
}

asio::awaitable<Outcome> ApprovalBoard::wait(std::shared_ptr<Ticket> ticket) {
  const Inside inside(waiting_);
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // The timer starts when wait is called, not at approval.created, so it may fire after
  // approval.deadline.
  asio::steady_timer expiry(executor, settings_.timeout);
  auto decided =
      ticket->outcome.wait_until([](const std::optional<Outcome>& outcome) { return !!outcome; });
  auto expired = expiry.async_wait(asio::use_awaitable);
  // Whichever finishes first cancels the other.
  auto first = std::move(decided) || std::move(expired);
  co_await std::move(first);
  // Settled already when an answer won (or came just as the time ran out): this does nothing.
  settle(ticket->approval.id, Outcome{Verdict::TimedOut, {}});
  // An empty value falls back to Outcome{}, whose verdict is TimedOut.
  co_return ticket->outcome.get().value_or(Outcome{});
}

std::expected<Approval, AnswerRefusal> ApprovalBoard::answer(std::string_view id, bool approve,
                                                             std::string reason) {
  const std::string key(id);
  Approval settled;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(key);
    if (found == pending_.end()) {
      // Only the last kRememberedSettled settled ids are remembered; an older one is reported as
      // Unknown.
      return std::unexpected(settled_.contains(key) ? AnswerRefusal::Settled
                                                    : AnswerRefusal::Unknown);
    }
    settled = found->second->approval;
  }
  // Another path may settle the id between the unlock and this call; then this answer loses and is
  // told Settled.
  if (!settle(key, Outcome{approve ? Verdict::Approved : Verdict::Denied, std::move(reason)})) {
    return std::unexpected(AnswerRefusal::Settled);
  }
  return settled;
}

bool ApprovalBoard::settle(const std::string& id, Outcome outcome) {
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    ticket = std::move(found->second);
    pending_.erase(found);
    settled_.emplace(id, outcome.verdict);
    settled_order_.push_back(id);
    // With 10,000 remembered, the 10,001st settled id evicts the oldest.
    if (settled_order_.size() > kRememberedSettled) {
      settled_.erase(settled_order_.front());
      settled_order_.pop_front();
    }
  }
  // Wakes the waiting call on its own executor (never inline).
  ticket->outcome.set(std::move(outcome));
  return true;
}

std::vector<Approval> ApprovalBoard::pending(std::optional<std::string_view> session_id) const {
  std::vector<Approval> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, ticket] : pending_) {
      if (!session_id || ticket->approval.session_id == *session_id) {
        out.push_back(ticket->approval);
      }
    }
  }
  // The map yields id order; the stable sort puts the oldest first and keeps id order among equal
  // times.
  std::ranges::stable_sort(out, {}, &Approval::created);
  return out;
}

void ApprovalBoard::drop_session(std::string_view session_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, ticket] : pending_) {
      if (ticket->approval.session_id == session_id) ids.push_back(id);
    }
  }
  // Ids are collected under the lock and settled after it, because settle takes the same
  // non-recursive mutex. A settle that returns false here was answered in between.
  for (const auto& id : ids) settle(id, Outcome{Verdict::Dropped, {}});
}

void ApprovalBoard::close() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [id, ticket] : pending_) ids.push_back(id);
  }
  for (const auto& id : ids) settle(id, Outcome{Verdict::Shutdown, {}});
}

}  // namespace brask::server::approvals
