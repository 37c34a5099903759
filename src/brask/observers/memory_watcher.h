#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "brask/core/contracts.h"

namespace brask::observers {

// Memory use: retrievals (tool calls and thinking), successful retrievals and stored outputs.
// Answers on every event.
class MemoryWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "memory";
  static constexpr std::string_view kDimension = "memory";
  // Each stored output is counted as this many kilobytes of growth.
  static constexpr std::uint64_t kKbPerStore = 4;

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

 private:
  struct Counts {
    std::uint64_t retrievals = 0;
    std::uint64_t hits = 0;
    std::uint64_t stores = 0;
  };
  // Counts the event in (reading it only for a tool call's end) and writes the figures into its
  // record.
  static void take(core::EventKind kind, const core::AgentEvent& event, Counts& counts,
                   core::Observation& record);

  std::mutex mutex_;
  Counts counts_;
};

}  // namespace brask::observers
