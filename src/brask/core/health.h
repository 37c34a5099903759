#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brask/core/records.h"

// A session's health, reckoned from what it has shown. The one definition of the score: every
// answer that carries one (session lists and views, analytics, the live page's gauges) asks here.
// docs/health.md gives the formula in words; the weights below are its figures.
namespace brask::core {

inline constexpr std::size_t kSeverityCount = 4;
inline constexpr std::size_t kCategoryCount = 16;

// Points an issue takes off the score, by severity (Info, Warning, Error, Critical).
inline constexpr std::array<double, kSeverityCount> kIssuePoints = {1.0, 4.0, 10.0, 20.0};
// Issues take at most this much off, however many there are: the other signs still count.
inline constexpr double kMaxIssuePoints = 60.0;
// Each stopping intervention (pause, circuit break, quarantine, isolate) and each tool call the
// supervisor refused takes this much off, up to the cap.
inline constexpr double kStopPoints = 10.0;
inline constexpr double kMaxStopPoints = 30.0;
// A session whose every tool call failed loses this much.
inline constexpr double kToolErrorPoints = 30.0;
// A cost per turn growing to r times its early level takes (r - 1) x this, up to the cap.
inline constexpr double kCostGrowthPoints = 5.0;
inline constexpr double kMaxCostPoints = 10.0;
// A dimension loses twice the points of the issues that belong to it, on a scale of 0 to 1.
inline constexpr double kDimensionPointScale = 2.0 / 100.0;

// What the score is reckoned from; every count is over the session's whole life.
struct HealthInputs {
  std::array<std::uint64_t, kSeverityCount> issues_by_severity{};
  // The points of the issues found, by category (in `IssueCategory` order).
  std::array<double, kCategoryCount> category_points{};
  std::uint64_t stops = 0;    // stopping interventions given
  std::uint64_t denials = 0;  // tool calls refused (hook answers "deny", "block" or "halt")
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_errors = 0;
  // The latest cost per turn over the early one; 1 until enough turns reported usage.
  double cost_growth = 1.0;
  // Whether the session has had a problem (issue, stop or refusal), and whether the latest came
  // within the recent window (see docs/health.md) of its last activity.
  bool had_problems = false;
  bool recent_problem = false;
};

// The score: `overall` from 0 (failing) to 100 (nothing wrong seen), each dimension from 0 to 1
// (the live page's gauges), the trend from how recent the latest problem is. Communication,
// memory and diversity have no figure of their own and stay unset.
HealthScore health_score(const HealthInputs& inputs, std::string agent_id);

}  // namespace brask::core
