#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "brask/core/records.h"
#include "brask/harness/pipeline.h"

namespace brask::server::session {

// Issues kept per session; older ones are dropped (and counted) as new ones arrive, as for the
// recorded events, so that a long-lived session cannot grow without end.
inline constexpr std::size_t kMaxKeptIssues = 10'000;

// Every issue a session's cycles have found, newest last. The pipeline hands them over from the
// session's own task while routes read them, so the list carries its own short-held mutex.
class IssueLog final : public harness::IssueSink {
 public:
  explicit IssueLog(std::size_t capacity = kMaxKeptIssues) : capacity_(capacity) {}

  void on_issues(std::span<const core::DetectedIssue> issues) override;
  std::size_t size() const;
  // Issues let go to make room, over the session's life.
  std::uint64_t dropped() const;
  std::vector<core::DetectedIssue> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<core::DetectedIssue> issues_;
  std::uint64_t dropped_ = 0;
  const std::size_t capacity_;
};

}  // namespace brask::server::session
