/*
 * Flags a conversation that has gone quiet for too long. detect takes the last "msg_timestamp_ms"
 * value in list order, not the largest, and measures whole seconds from it to the wall clock. It
 * emits one issue once that silence reaches timeout_secs_. The issue is an error when the silence
 * is more than twice the timeout and a warning otherwise, and its confidence comes from
 * ratio_confidence of silence over timeout.
 */
#include "brask/detectors/conversation_stall.h"

#include <array>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects when multi-agent conversation has stopped";
constexpr std::array<std::string_view, 2> kStrategies{"nudge", "change_speaker"};

// Whole seconds since the epoch in milliseconds; nothing for a clock set before the epoch.
std::optional<std::uint64_t> wall_clock_ms() {
  using namespace std::chrono;
  // The current time is truncated to whole seconds before scaling, so now_ms always ends in 000;
  // for example, 1700.9 s becomes 1700000 ms.
  const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * 1000;
}

constexpr std::array<std::string_view, 1> kNeeded{members::kMsgTimestampMs};

}  // namespace

std::span<const std::string_view> ConversationStallDetector::members_needed() const {
  return kNeeded;
}

std::string_view ConversationStallDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> ConversationStallDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  std::optional<std::uint64_t> last_ms;
  for (const auto& observation : observations) {
    // Later values overwrite earlier ones, so the last timestamped observation wins even when an
    // earlier one is newer.
    if (const auto ms = observation.get_unsigned(members::kMsgTimestampMs)) last_ms = ms;
  }
  // No timestamped observation means there is nothing to measure.
  if (!last_ms) return {};

  const auto now_ms = wall_clock_ms();
  // A clock behind the timestamp only makes the silence zero.
  const std::uint64_t elapsed = (now_ms && *now_ms > *last_ms) ? (*now_ms - *last_ms) / 1000 : 0;
  // Example: last message at 100000 ms and now 150000 ms give (50000 / 1000) = 50 s, which reaches
  // the default 45 s; 44 s would not. A timeout of 0 reports every timestamped cycle.
  if (elapsed < timeout_secs_) return {};

  // elapsed > 2 × timeout, written so that a huge timeout cannot wrap (elapsed ≥ timeout here).
  const bool severe = elapsed - timeout_secs_ > timeout_secs_;
  std::vector<core::DetectedIssue> issues;
  issues.push_back(make_issue(
      agent_id,
      Finding{
          .category = core::category::ConversationStall{elapsed},
          .severity = severe ? core::Severity::Error : core::Severity::Warning,
          .confidence =
              ratio_confidence(static_cast<double>(elapsed), static_cast<double>(timeout_secs_)),
          .description = fmt::format("Conversation stalled for {}s", elapsed),
          .details = fmt::format("No messages for {}s", elapsed),
      },
      kStrategies));
  return issues;
}

}  // namespace brask::detectors
