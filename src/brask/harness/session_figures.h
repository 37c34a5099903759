#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brask/core/events.h"
#include "brask/core/health.h"
#include "brask/core/records.h"
#include "brask/core/time.h"

// The running figures of one session: what it has cost, how its tool calls went, what was found
// and what it was told, counted as each arrives so that a list of thousands of sessions reads
// them without walking any record. Its logs feed it; routes read copies.
namespace brask::harness {

// A problem this long before the session's last activity, or closer, makes its trend degrading.
inline constexpr std::chrono::seconds kRecentProblemWindow{60};
// Hours of token and cost figures kept per session; older hours are folded into none.
inline constexpr std::size_t kMaxUsageHours = 24 * 7;
// Turns of usage reckoned as the session's early cost level.
inline constexpr std::size_t kEarlyCostTurns = 3;

// Tokens and cost reported within one hour.
struct HourUsage {
  std::uint64_t tokens = 0;
  double cost = 0.0;
};

struct FiguresSnapshot {
  std::uint64_t events = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_errors = 0;
  std::uint64_t tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost = 0.0;
  bool reports_usage = false;
  std::optional<core::Timestamp> last_activity;
  std::uint64_t issues = 0;
  std::array<std::uint64_t, core::kSeverityCount> issues_by_severity{};
  std::array<std::uint64_t, core::kCategoryCount> issues_by_category{};
  std::array<double, core::kCategoryCount> category_points{};
  std::uint64_t interventions = 0;
  std::map<std::string, std::uint64_t, std::less<>> interventions_by_kind;
  std::uint64_t stops = 0;
  std::uint64_t denials = 0;
  std::uint64_t decisions = 0;
  double cost_growth = 1.0;
  std::optional<core::Timestamp> last_problem;
  // Hour start (seconds since the epoch, a multiple of 3600) to what that hour reported.
  std::map<std::int64_t, HourUsage> usage_by_hour;

  core::HealthInputs health_inputs() const;
  core::HealthScore health(std::string agent_id) const;
};

class SessionFigures {
 public:
  // Each item is counted at its own time (`at`): when it happened, not when it was counted, so
  // that figures rebuilt from kept items after a restart read as they did before it.
  void take_event(const core::AgentEvent& event);  // at the event's own timestamp
  void take_issues(std::span<const core::DetectedIssue> issues, core::Timestamp at);
  void take_intervention(const core::Intervention& intervention, core::Timestamp at);
  // A hook call's answer by its word ("deny", "ask", "block", "halt").
  void take_decision(std::string_view decision, core::Timestamp at);

  FiguresSnapshot snapshot() const;
  // The issues found so far, without copying the rest (the sessions list filters by it).
  std::uint64_t issues() const;

 private:
  void problem_at(core::Timestamp at);
  void activity_at(core::Timestamp at);

  mutable std::mutex mutex_;
  FiguresSnapshot figures_;
  double early_cost_ = 0.0;  // the sum of the first turns' costs
  std::size_t cost_turns_ = 0;
  double recent_cost_ = 0.0;  // a moving average of the turn cost
};

}  // namespace brask::harness
