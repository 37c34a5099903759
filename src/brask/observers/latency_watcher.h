#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "brask/core/contracts.h"

namespace brask::observers {

// Tool-call latency percentiles over every duration seen. Answers on tool-call ends only.
class LatencyWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "latency";
  static constexpr std::string_view kDimension = "latency";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

 private:
  // The sorted list of every duration seen, kept as runs of equal values: the history is observed
  // again in every cycle, so the list grows as cycles x calls while the distinct values stay few.
  struct Run {
    double duration_ms;
    std::uint64_t count;
  };
  // Where one percentile's sorted index falls: the run holding it and how many values come before
  // that run. Each new value moves the index by one at most, so following it costs a step or two
  // instead of a walk over every run.
  struct Cursor {
    std::size_t run = 0;
    std::uint64_t before = 0;
  };
  void follow(Cursor& cursor, std::uint64_t index) const;
  // Adds the duration and writes the figures into the record; called with the lock held.
  void take(double duration, core::Observation& record);

  std::mutex durations_mutex_;
  std::vector<Run> runs_;  // ascending, one per distinct duration
  std::uint64_t total_ = 0;
  Cursor p50_;
  Cursor p95_;
};

}  // namespace brask::observers
