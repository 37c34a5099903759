#pragma once

#include <cstddef>
#include <span>

#include "brask/core/records.h"
#include "brask/harness/pipeline.h"
#include "brask/server/session/capped_log.h"

namespace brask::server::session {

// Issues kept per session; older ones are dropped (and counted) as new ones arrive, as for the
// recorded events, so that a long-lived session cannot grow without end.
inline constexpr std::size_t kMaxKeptIssues = 10'000;

// Every issue a session's cycles have found, newest last. The pipeline hands them over from the
// session's own task while routes read them.
class IssueLog final : public harness::IssueSink, public CappedLog<core::DetectedIssue> {
 public:
  explicit IssueLog(std::size_t capacity = kMaxKeptIssues) : CappedLog(capacity) {}

  void on_issues(std::span<const core::DetectedIssue> issues) override { append_all(issues); }
};

}  // namespace brask::server::session
