#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "brask/core/contracts.h"
#include "brask/observers/event_memo.h"

namespace brask::observers {

// Accuracy as test and lint output shows it in tool results. Answers on tool-call ends only.
// What a result says is read once, when the event arrives; every cycle shows the whole history
// again, and searching long results afresh each time made up much of a cycle's cost.
class AccuracyWatcher final : public core::Observer, public core::FeedListener {
 public:
  static constexpr std::string_view kName = "accuracy";
  static constexpr std::string_view kDimension = "accuracy";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;
  void on_feed(const core::SharedEvent& event) override;

 private:
  // What one result says; each test stands alone.
  struct Reading {
    bool pass = false;
    bool failure = false;
    bool lint = false;
  };
  static Reading read(std::string_view content);
  // Counts the reading in and writes the figures into the record; called with the lock held.
  void take(const Reading& reading, core::Observation& record);

  EventMemo<Reading> readings_;
  std::mutex mutex_;  // taken before the memo's own, never after
  std::uint64_t test_passes_ = 0;
  std::uint64_t test_failures_ = 0;
  std::uint64_t lint_findings_ = 0;
};

}  // namespace brask::observers
