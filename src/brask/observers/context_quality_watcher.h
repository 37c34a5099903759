#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "brask/core/contracts.h"
#include "brask/observers/figures.h"

namespace brask::observers {

// Context quality: how often the agent reads a file it has read before. Answers on every event.
class ContextQualityWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "context_quality";
  static constexpr std::string_view kDimension = "context_quality";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

 private:
  // Counts the event in (reading it only when it may be a read) and writes the figures into its
  // record; called with the lock held.
  void take(core::EventKind kind, const core::AgentEvent& event, core::Observation& record);

  std::mutex mutex_;
  std::unordered_set<std::string, figures::StringHash, std::equal_to<>> files_read_;
  std::uint64_t reads_ = 0;
  std::uint64_t duplicate_reads_ = 0;
  double redundancy_ratio_ = 0.0;  // worked out again only when the counts change
};

}  // namespace brask::observers
