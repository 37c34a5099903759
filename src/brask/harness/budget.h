#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "brask/core/events.h"
#include "brask/core/records.h"

// Spend limits: a session's own (dollars, tokens) and one across every session of the day. The
// cost of a model call is the signals observer's (token usage x its price table); a model the
// table does not list is counted by its tokens only.
namespace brask::harness {

struct BudgetLimits {
  std::optional<double> usd;
  std::optional<std::uint64_t> tokens;
};

// What every session of a server spent on one UTC day, with the limit across them. Shared by
// handle; its mutex is held for one change or copy.
class DailySpend {
 public:
  explicit DailySpend(std::optional<double> limit_usd = {}) : limit_(limit_usd) {}

  // Adds `usd` spent on UTC day `day` (days since the epoch; a new day starts from zero) and
  // answers the day's total.
  double add(double usd, std::int64_t day);
  double spent_today(std::int64_t day) const;
  const std::optional<double>& limit() const { return limit_; }

 private:
  const std::optional<double> limit_;
  mutable std::mutex mutex_;
  std::int64_t day_ = 0;
  double spent_ = 0.0;
};

// The UTC day of now, for DailySpend.
std::int64_t utc_day_now();

// What a session spent, against its limits.
struct BudgetFigures {
  double usd = 0.0;
  std::uint64_t tokens = 0;
  std::uint64_t calls = 0;
  // Model names the price table does not list: their calls count by tokens only.
  std::set<std::string> unpriced_models;
  BudgetLimits limits;
  std::optional<double> daily_limit_usd;
  double daily_spent_usd = 0.0;
  // A stop is in force (made and not lifted by a resume).
  bool stopped = false;
};

// One session's spend. Each model call reported (a `token_usage` event) is counted; the first
// that takes the session's dollars or tokens, or the day's dollars, to its limit makes a
// `circuit_break` whose reason says which limit and how much was spent. No further stop is made
// until the session is resumed; after a resume, the next call still at or over a limit stops it
// again. Shared by handle (the live page reads it); its mutex is held for one change or copy.
class SessionBudget {
 public:
  SessionBudget(BudgetLimits limits, std::shared_ptr<DailySpend> daily);

  // Counts one model call; a stop when this call reaches a limit and no stop is in force.
  std::optional<core::Intervention> count(const core::event::TokenUsage& usage,
                                          std::int64_t day = utc_day_now());
  // A resume: the stop in force is lifted.
  void resume();
  // The stop in force, if any: what a caller that answers each tool call (a hook) refuses with.
  std::optional<core::Intervention> in_force() const;
  BudgetFigures figures() const;
  // Whether any limit applies at all.
  bool limited() const;

 private:
  std::optional<std::string> reached(double day_total) const;

  const BudgetLimits limits_;
  const std::shared_ptr<DailySpend> daily_;
  mutable std::mutex mutex_;
  BudgetFigures figures_;
  std::optional<core::Intervention> held_;
};

// The limits a server gives its sessions: those of a session that names none of its own (hook
// sessions, say), and the day's across all of them.
struct BudgetPolicy {
  BudgetLimits session;
  std::shared_ptr<DailySpend> daily;  // none: no daily limit

  // The budget of a new session: `own` where it names a limit, the policy's elsewhere; none when
  // no limit applies at all.
  std::shared_ptr<SessionBudget> budget_for(const BudgetLimits& own = {}) const;
};

}  // namespace brask::harness
