/*
 * Keeps a session's detected issues in a capped queue under a mutex, dropping and counting the
 * oldest once it is full. Readers get its size, its drop count or a copy of everything held.
 */
#include "brask/server/session/issue_log.h"

namespace brask::server::session {

void IssueLog::on_issues(std::span<const core::DetectedIssue> issues) {
  std::lock_guard lock(mutex_);
  for (const auto& issue : issues) {
    // With zero capacity, each issue only adds to the dropped count.
    if (capacity_ == 0) {
      ++dropped_;
      continue;
    }
    if (issues_.size() >= capacity_) {
      issues_.pop_front();
      ++dropped_;
    }
    issues_.push_back(issue);
  }
}

std::size_t IssueLog::size() const {
  std::lock_guard lock(mutex_);
  return issues_.size();
}

std::uint64_t IssueLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::vector<core::DetectedIssue> IssueLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return {issues_.begin(), issues_.end()};
}

}  // namespace brask::server::session
