#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "brask/core/contracts.h"

namespace brask::observers {

// Reliability: failed runs and failed tool calls against successful tool calls. Answers on every
// event.
class ReliabilityWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "reliability";
  static constexpr std::string_view kDimension = "reliability";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

 private:
  struct Counts {
    std::uint64_t errors = 0;
    std::uint64_t successes = 0;
    double error_rate = 0.0;  // worked out again only when the counts change
  };
  // Counts the event in (reading it only when its kind counts) and writes the figures into its
  // record.
  static void take(core::EventKind kind, const core::AgentEvent& event, Counts& counts,
                   core::Observation& record);

  std::mutex mutex_;
  Counts counts_;
};

}  // namespace brask::observers
