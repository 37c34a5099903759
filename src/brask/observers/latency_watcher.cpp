#include "brask/observers/latency_watcher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brask::observers {

void LatencyWatcher::follow(Cursor& cursor, std::uint64_t index) const {
  while (index < cursor.before) {
    --cursor.run;
    cursor.before -= runs_[cursor.run].count;
  }
  while (index >= cursor.before + runs_[cursor.run].count) {
    cursor.before += runs_[cursor.run].count;
    ++cursor.run;
  }
}

std::optional<core::Observation> LatencyWatcher::observe(const core::AgentEvent& event) {
  const auto* end = event.get_if<core::event::ToolCallEnd>();
  if (end == nullptr) return std::nullopt;
  const auto duration = static_cast<double>(end->result.duration_ms);
  double p50 = 0.0;
  double p95 = 0.0;
  std::size_t n = 0;
  {
    std::lock_guard lock(durations_mutex_);
    const auto at = std::lower_bound(runs_.begin(), runs_.end(), duration,
                                     [](const Run& run, double d) { return run.duration_ms < d; });
    const auto position = static_cast<std::size_t>(at - runs_.begin());
    const bool new_run = at == runs_.end() || at->duration_ms != duration;
    if (new_run) {
      runs_.insert(at, Run{duration, 1});
    } else {
      ++at->count;
    }
    // The new value sits before a cursor's run when it went into an earlier run, or into a new
    // run placed at or before the cursor's (which moves that run up by one).
    for (auto* cursor : {&p50_, &p95_}) {
      if (total_ == 0) break;
      if (position < cursor->run || (new_run && position == cursor->run)) {
        ++cursor->before;
        if (new_run) ++cursor->run;
      }
    }
    n = static_cast<std::size_t>(++total_);
    const std::size_t p50_index = n / 2;
    // n x 0.95 stays below n for any list that fits in memory; the clamp only guards the index.
    const std::size_t p95_index =
        std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
    follow(p50_, p50_index);
    follow(p95_, p95_index);
    p50 = runs_[p50_.run].duration_ms;
    p95 = runs_[p95_.run].duration_ms;
  }
  std::optional<core::Observation> record(std::in_place, kName);
  record->set_number("p50_ms", p50)
      .set_number("p95_ms", p95)
      .set_count("count", static_cast<std::uint64_t>(n));
  return record;
}

}  // namespace brask::observers
