/*
 * Counts the token usage and tool call events the watcher is shown and, for each token usage
 * event, makes a record with that event's token total and the running cache hit and dedup rates.
 * `observe` and `observe_history` both go through the static `take` under the one mutex, each
 * passing a callback that makes the record where it belongs: the returned optional for one event,
 * or a new entry at the end of `out` for a cycle's history. The accessors read the same counts
 * under the same lock.
 */
#include "brask/observers/token_watcher.h"

#include "brask/observers/figures.h"

namespace brask::observers {

template <typename Make>
void TokenWatcher::take(core::EventKind kind, const core::AgentEvent& event, Counts& counts,
                        Make&& make) {
  // Cached calls and call starts are only counted; every other kind but token usage is ignored and
  // makes no record.
  switch (kind) {
    case core::EventKind::ToolCallCached:
      ++counts.cached_tool_calls;
      return;
    case core::EventKind::ToolCallStart:
      ++counts.tool_calls;
      return;
    case core::EventKind::TokenUsage:
      break;
    default:
      return;
  }
  // Relies on `kind` being the kind of `event`; in `observe_history` that is `history.kinds[i]`
  // for `history.events[i]`.
  const auto& usage = *event.get_if<core::event::TokenUsage>();
  // Any cache read makes the usage a hit: cache_read 0 counts a miss, cache_read 1 a hit.
  ++(usage.cache_read > 0 ? counts.cache_hits : counts.cache_misses);
  // All four counts are summed, so input 100, output 20, cache_read 300 and cache_write 0 give
  // 420.
  const std::uint64_t total = usage.input + usage.output + usage.cache_read + usage.cache_write;
  counts.totals.add(total);
  make()
      .set_count("total_tokens", total)
      .set_number("cache_hit_rate", counts.cache_hit_rate())
      .set_number("dedup_rate", counts.dedup_rate())
      .set_count("waste_tokens", counts.waste_tokens);
}

std::optional<core::Observation> TokenWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record;
  std::lock_guard lock(mutex_);
  // `record` stays empty unless `take` calls the callback, which it does only for token usage.
  take(event.kind(), event, counts_, [&]() -> core::Observation& { return record.emplace(kName); });
  return record;
}

void TokenWatcher::observe_history(const core::CycleHistory& history,
                                   std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    take(history.kinds[i], *history.events[i], counts_,
         [&]() -> core::Observation& { return out.emplace_back(kName); });
  }
}

double TokenWatcher::Counts::cache_hit_rate() const {
  const auto hits = static_cast<double>(cache_hits);
  // The denominator is every token usage counted so far, hits and misses together.
  return figures::share(hits, hits + static_cast<double>(cache_misses), 0.0);
}

double TokenWatcher::Counts::dedup_rate() const {
  return figures::share(static_cast<double>(cached_tool_calls), static_cast<double>(tool_calls),
                        0.0);
}

double TokenWatcher::cache_hit_rate() const {
  std::lock_guard lock(mutex_);
  return counts_.cache_hit_rate();
}

double TokenWatcher::dedup_rate() const {
  std::lock_guard lock(mutex_);
  return counts_.dedup_rate();
}

std::uint64_t TokenWatcher::waste_tokens() const {
  std::lock_guard lock(mutex_);
  return counts_.waste_tokens;
}

figures::Tally<std::uint64_t> TokenWatcher::token_totals() const {
  std::lock_guard lock(mutex_);
  return counts_.totals;
}

}  // namespace brask::observers
