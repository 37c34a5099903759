#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "brask/core/contracts.h"

namespace brask::observers {

// One record per event of a cycle's history for a watcher whose figures are running counts:
// `take(kind, event, counts, record)` fills each record from the counts so far. The pass works on
// a copy held in locals and stores the counts it ends with once. The caller holds the watcher's
// lock.
template <typename Counts, typename Take>
void observe_counting(const core::CycleHistory& history, std::string_view dimension, Counts& counts,
                      std::vector<core::Observation>& out, Take take) {
  auto running = counts;
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    take(history.kinds[i], *history.events[i], running, out.emplace_back(dimension));
  }
  counts = running;
}

}  // namespace brask::observers
