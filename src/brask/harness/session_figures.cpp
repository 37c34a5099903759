/*
 * Keeps one session's running figures behind a single mutex: each take_ method counts one kind of
 * item at that item's own time and moves the last activity forward, never back. Issues, stopping
 * interventions and refusals also move the last problem forward. Token usage additionally feeds an
 * hourly table trimmed to its newest hours and a cost-growth ratio of the latest turn cost against
 * the early level. snapshot copies the whole tally, and health_inputs and health derive a score
 * from that copy.
 */
#include "brask/harness/session_figures.h"

#include <algorithm>
#include <chrono>

#include "brask/observers/signals/model_prices.h"

namespace brask::harness {
namespace {

// The weight of the newest turn in the moving average of the turn cost.
constexpr double kRecentCostWeight = 0.3;
constexpr std::int64_t kSecondsPerHour = 3600;

// Only these three words are refusals; "ask" and "allow" are counted as decisions but are no
// problem.
bool is_refusal(std::string_view decision) {
  return decision == "deny" || decision == "block" || decision == "halt";
}

std::int64_t hour_of(core::Timestamp at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Rounds down to the hour's start, before the epoch too: the double modulo keeps the remainder
  // non-negative, so 7205 gives 7200 and -1 gives -3600.
  return secs - ((secs % kSecondsPerHour) + kSecondsPerHour) % kSecondsPerHour;
}

}  // namespace

core::HealthInputs FiguresSnapshot::health_inputs() const {
  core::HealthInputs in;
  in.issues_by_severity = issues_by_severity;
  in.category_points = category_points;
  in.stops = stops;
  in.denials = denials;
  in.tool_calls = tool_calls;
  in.tool_errors = tool_errors;
  in.cost_growth = cost_growth;
  in.had_problems = last_problem.has_value();
  // Recent when the last problem lies within kRecentProblemWindow of the last activity: a problem
  // at 10:00:00 with activity at 10:00:45 is recent, with activity at 10:01:30 it is not.
  in.recent_problem =
      last_problem && last_activity && *last_problem + kRecentProblemWindow >= *last_activity;
  return in;
}

core::HealthScore FiguresSnapshot::health(std::string agent_id) const {
  return core::health_score(health_inputs(), std::move(agent_id));
}

void SessionFigures::take_event(const core::AgentEvent& event) {
  std::lock_guard lock(mutex_);
  ++figures_.events;
  // An agent's clock may run ahead: its events count no later than they arrive.
  activity_at(std::min(event.timestamp(), core::utc_now()));
  // A tool call's end counts the call, and an error when its result says so, and nothing more.
  if (const auto* end = event.get_if<core::event::ToolCallEnd>()) {
    ++figures_.tool_calls;
    if (end->result.is_error) ++figures_.tool_errors;
    return;
  }
  const auto* usage = event.get_if<core::event::TokenUsage>();
  if (usage == nullptr) return;
  const auto tokens = usage->input + usage->output + usage->cache_read + usage->cache_write;
  const double cost = observers::signals::call_cost(*usage);
  figures_.reports_usage = true;
  figures_.tokens += tokens;
  figures_.input_tokens += usage->input;
  figures_.output_tokens += usage->output;
  figures_.cost += cost;
  auto& hours = figures_.usage_by_hour;
  auto& hour = hours[hour_of(usage->timestamp)];
  hour.tokens += tokens;
  hour.cost += cost;
  // The map is ordered by hour, so begin() is the oldest; one erase per insert keeps at most
  // kMaxUsageHours entries.
  if (hours.size() > kMaxUsageHours) hours.erase(hours.begin());
  // The early level is the mean of the first turns; the latest a moving average after them.
  ++cost_turns_;
  // During the first kEarlyCostTurns turns the recent cost is their running mean and cost_growth
  // is left as it was (1.0 at first).
  if (cost_turns_ <= kEarlyCostTurns) {
    early_cost_ += cost;
    recent_cost_ = early_cost_ / static_cast<double>(cost_turns_);
    return;
  }
  // With early costs 0.01, 0.02 and 0.03 (mean 0.02), a fourth turn of 0.10 gives 0.3 × 0.10 + 0.7
  // × 0.02 = 0.044, so the growth is 2.2.
  recent_cost_ = kRecentCostWeight * cost + (1.0 - kRecentCostWeight) * recent_cost_;
  const double early = early_cost_ / static_cast<double>(kEarlyCostTurns);
  // Free early turns would divide by zero; the ratio then stays 1.0.
  figures_.cost_growth = early > 0.0 ? recent_cost_ / early : 1.0;
}

void SessionFigures::take_issues(std::span<const core::DetectedIssue> issues, core::Timestamp at) {
  // Returns before locking, so an empty batch moves neither the last problem nor the activity.
  if (issues.empty()) return;
  std::lock_guard lock(mutex_);
  for (const auto& issue : issues) {
    const auto severity = static_cast<std::size_t>(issue.severity);
    const auto category = issue.category.index();
    ++figures_.issues;
    ++figures_.issues_by_severity[severity];
    ++figures_.issues_by_category[category];
    // Each issue adds its severity's points from kIssuePoints to its category's total.
    figures_.category_points[category] += core::kIssuePoints[severity];
  }
  problem_at(at);
}

void SessionFigures::take_intervention(const core::Intervention& intervention, core::Timestamp at) {
  std::lock_guard lock(mutex_);
  ++figures_.interventions;
  auto name = core::intervention_name(intervention);
  // The transparent comparator lets the name be looked up without building a string; one is built
  // only for a kind not seen before.
  auto found = figures_.interventions_by_kind.find(name);
  if (found == figures_.interventions_by_kind.end()) {
    found = figures_.interventions_by_kind.emplace(std::string(name), 0).first;
  }
  ++found->second;
  if (core::is_stopping(intervention)) {
    ++figures_.stops;
    problem_at(at);
  }
}

void SessionFigures::take_decision(std::string_view decision, core::Timestamp at) {
  std::lock_guard lock(mutex_);
  ++figures_.decisions;
  if (!is_refusal(decision)) return;
  ++figures_.denials;
  problem_at(at);
}

FiguresSnapshot SessionFigures::snapshot() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

std::uint64_t SessionFigures::issues() const {
  std::lock_guard lock(mutex_);
  return figures_.issues;
}

void SessionFigures::problem_at(core::Timestamp at) {
  // Items replayed out of order cannot pull the last problem back.
  if (!figures_.last_problem || *figures_.last_problem < at) figures_.last_problem = at;
  // A problem is activity too: the trend is measured against the latest of either.
  activity_at(at);
}

void SessionFigures::activity_at(core::Timestamp at) {
  if (!figures_.last_activity || *figures_.last_activity < at) figures_.last_activity = at;
}

}  // namespace brask::harness
