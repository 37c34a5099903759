/*
 * Counts each session's model-call spend and the day's spend across sessions, and decides when a
 * limit stops a session. A single DailySpend is shared among the SessionBudgets that a
 * BudgetPolicy creates. count adds the call's cost to the day first, then updates the session's
 * figures under the session's own lock and, unless a stop is already held, checks the limits. The
 * stop is kept until resume, and figures re-reads the day's total so other sessions' calls show.
 */
#include "brask/harness/budget.h"

#include <chrono>

#include <fmt/format.h>

#include "brask/observers/signals/model_prices.h"

namespace brask::harness {
namespace {

constexpr std::string_view kUsdReached =
    "budget of ${:.2f} reached: ${:.2f} spent in {} model calls";
constexpr std::string_view kTokensReached =
    "token budget of {} reached: {} tokens used in {} model calls";
constexpr std::string_view kDailyReached =
    "daily budget of ${:.2f} reached: ${:.2f} spent today across all sessions";

// All four counts add up: 100 input, 50 output and no cache traffic make 150.
std::uint64_t tokens_of(const core::event::TokenUsage& usage) {
  return usage.input + usage.output + usage.cache_read + usage.cache_write;
}

}  // namespace

std::int64_t utc_day_now() {
  const auto now = std::chrono::system_clock::now();
  // Flooring to days turns system_clock's Unix time into whole UTC days since the epoch.
  return std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
}

double DailySpend::add(double usd, std::int64_t day) {
  std::lock_guard lock(mutex_);
  // Any other day, earlier or later, starts again from zero; because day_ begins at 0, the first
  // call on any day other than day 0 resets it.
  if (day != day_) {
    day_ = day;
    spent_ = 0.0;
  }
  spent_ += usd;
  return spent_;
}

double DailySpend::spent_today(std::int64_t day) const {
  std::lock_guard lock(mutex_);
  // Gives 0 for a day with no call counted yet, such as just after midnight.
  return day == day_ ? spent_ : 0.0;
}

SessionBudget::SessionBudget(BudgetLimits limits, std::shared_ptr<DailySpend> daily)
    : limits_(limits), daily_(std::move(daily)) {
  figures_.limits = limits_;
  if (daily_) figures_.daily_limit_usd = daily_->limit();
}

bool SessionBudget::limited() const {
  // A shared DailySpend without a limit still counts spend, but it does not make the budget
  // limited.
  return limits_.usd || limits_.tokens || (daily_ && daily_->limit());
}

// Called from count with mutex_ held; limits are checked as session dollars, then tokens, then the
// day, and the first hit names the reason. Reaching a limit exactly counts: with a $5.00 limit and
// $5.00 spent in 3 calls, the reason is "budget of $5.00 reached: $5.00 spent in 3 model calls".
std::optional<std::string> SessionBudget::reached(double day_total) const {
  const auto& f = figures_;
  if (limits_.usd && f.usd >= *limits_.usd) {
    return fmt::format(kUsdReached, *limits_.usd, f.usd, f.calls);
  }
  if (limits_.tokens && f.tokens >= *limits_.tokens) {
    return fmt::format(kTokensReached, *limits_.tokens, f.tokens, f.calls);
  }
  if (daily_ && daily_->limit() && day_total >= *daily_->limit()) {
    return fmt::format(kDailyReached, *daily_->limit(), day_total);
  }
  return std::nullopt;
}

std::optional<core::Intervention> SessionBudget::count(const core::event::TokenUsage& usage,
                                                       std::int64_t day) {
  const bool listed = observers::signals::is_listed(usage.model);
  // A model the table does not list is not guessed at: its tokens count, its dollars do not.
  const double cost = listed ? observers::signals::call_cost(usage) : 0.0;
  // The day is updated before the session lock is taken, so the two mutexes are never held
  // together; day_total includes this call.
  const double day_total = daily_ ? daily_->add(cost, day) : 0.0;
  std::lock_guard lock(mutex_);
  figures_.usd += cost;
  figures_.tokens += tokens_of(usage);
  ++figures_.calls;
  figures_.daily_spent_usd = day_total;
  if (!listed) figures_.unpriced_models.insert(usage.model);
  // While stopped, calls are still counted, but no second intervention is made.
  if (figures_.stopped) return std::nullopt;
  auto reason = reached(day_total);
  if (!reason) return std::nullopt;
  figures_.stopped = true;
  held_ = core::Intervention{core::intervention::CircuitBreak{std::move(*reason)}};
  return held_;
}

void SessionBudget::resume() {
  std::lock_guard lock(mutex_);
  // The figures stay as they are, so the next call still at or over a limit stops the session
  // again.
  figures_.stopped = false;
  held_.reset();
}

std::optional<core::Intervention> SessionBudget::in_force() const {
  std::lock_guard lock(mutex_);
  return held_;
}

BudgetFigures SessionBudget::figures() const {
  std::lock_guard lock(mutex_);
  auto out = figures_;
  // The stored value is the day's total as of this session's last call; re-reading includes other
  // sessions and drops to zero on a new UTC day.
  if (daily_) out.daily_spent_usd = daily_->spent_today(utc_day_now());
  return out;
}

std::shared_ptr<SessionBudget> BudgetPolicy::budget_for(const BudgetLimits& own) const {
  // Each field is chosen on its own: own {usd 2} with policy {usd 10, tokens 1000} gives {usd 2,
  // tokens 1000}.
  BudgetLimits limits{own.usd ? own.usd : session.usd, own.tokens ? own.tokens : session.tokens};
  if (!limits.usd && !limits.tokens && !(daily && daily->limit())) return nullptr;
  return std::make_shared<SessionBudget>(limits, daily);
}

}  // namespace brask::harness
