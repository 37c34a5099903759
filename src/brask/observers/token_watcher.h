#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "brask/core/contracts.h"
#include "brask/observers/figures.h"

namespace brask::observers {

// Token efficiency: cache use, per-event token totals and how often tool calls were served from
// the cache. Answers on token usage only.
class TokenWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "token";
  static constexpr std::string_view kDimension = "token_efficiency";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

  double cache_hit_rate() const;
  double dedup_rate() const;
  // Nothing feeds it yet, so it stays 0; kept so the record and the health figures have it.
  std::uint64_t waste_tokens() const;
  // The per-event token totals shown so far: their number, sum and the latest.
  figures::Tally<std::uint64_t> token_totals() const;

 private:
  struct Counts {
    std::uint64_t cache_hits = 0;
    std::uint64_t cache_misses = 0;
    std::uint64_t cached_tool_calls = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t waste_tokens = 0;
    figures::Tally<std::uint64_t> totals;
    double cache_hit_rate() const;
    double dedup_rate() const;
  };
  // Counts the event in (reading it only for token usage); for token usage, also makes its record
  // (through `make`, which gives the record to fill).
  template <typename Make>
  static void take(core::EventKind kind, const core::AgentEvent& event, Counts& counts,
                   Make&& make);

  mutable std::mutex mutex_;
  Counts counts_;
};

}  // namespace brask::observers
