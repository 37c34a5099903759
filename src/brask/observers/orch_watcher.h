#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "brask/core/contracts.h"

namespace brask::observers {

// Orchestration: agents forked and still active. Only forks raise the active count; completions
// and failures lower it, never below zero. Answers on every event.
class OrchWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "orch";
  static constexpr std::string_view kDimension = "orchestration";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

 private:
  struct Counts {
    std::uint32_t active_agents = 0;
    std::uint64_t total_forks = 0;
  };
  // Counts an event of this kind in and writes the figures into its record.
  static void take(core::EventKind kind, Counts& counts, core::Observation& record);

  std::mutex mutex_;
  Counts counts_;
};

}  // namespace brask::observers
