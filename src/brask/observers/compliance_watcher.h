#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "brask/core/contracts.h"
#include "brask/observers/event_memo.h"
#include "brask/observers/patterns.h"

namespace brask::observers {

// Compliance: signs of personal data in outputs. Answers on every event. Each output is searched
// once, when it arrives: every cycle shows the whole history again.
class ComplianceWatcher final : public core::Observer, public core::FeedListener {
 public:
  static constexpr std::string_view kName = "compliance";
  static constexpr std::string_view kDimension = "compliance";

  ComplianceWatcher() = default;

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;
  void on_feed(const core::SharedEvent& event) override;

 private:
  // The matches in an output; nothing for any other event.
  std::optional<std::uint64_t> count(const core::AgentEvent& event) const;
  // Counts the matches in and writes the figure into the record; called with the lock held.
  void take(std::uint64_t found, core::Observation& record);

  const CaseInsensitivePatterns& personal_data_ = personal_data_patterns();
  EventMemo<std::uint64_t> matches_;
  std::mutex mutex_;  // taken before the memo's own, never after
  std::uint64_t pii_exposures_ = 0;
};

}  // namespace brask::observers
