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

void LatencyWatcher::take(double duration, core::Observation& record) {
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
  const auto n = static_cast<std::size_t>(++total_);
  const std::size_t p50_index = n / 2;
  // n x 0.95 stays below n for any list that fits in memory; the clamp only guards the index.
  const std::size_t p95_index =
      std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
  follow(p50_, p50_index);
  follow(p95_, p95_index);
  record.set_number("p50_ms", runs_[p50_.run].duration_ms)
      .set_number("p95_ms", runs_[p95_.run].duration_ms)
      .set_count("count", static_cast<std::uint64_t>(n));
}

std::optional<core::Observation> LatencyWatcher::observe(const core::AgentEvent& event) {
  const auto* end = event.get_if<core::event::ToolCallEnd>();
  if (end == nullptr) return std::nullopt;
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(durations_mutex_);
  take(static_cast<double>(end->result.duration_ms), *record);
  return record;
}

void LatencyWatcher::observe_history(const core::CycleHistory& history,
                                     std::vector<core::Observation>& out) {
  std::lock_guard lock(durations_mutex_);
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    if (history.kinds[i] != core::EventKind::ToolCallEnd) continue;
    const auto& end = *history.events[i]->get_if<core::event::ToolCallEnd>();
    take(static_cast<double>(end.result.duration_ms), out.emplace_back(kName));
  }
}

}  // namespace brask::observers
