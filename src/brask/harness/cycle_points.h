#pragma once

#include <cstdint>

#include "brask/core/events.h"

namespace brask::harness {

// When a session runs its cycles: after every third counted event and after every tool call's
// end. `completed` and `failed` end an agent's work and are not counted.
class CyclePoints {
 public:
  static constexpr std::uint32_t kEvery = 3;

  // Counts the event; true when a cycle is due after it.
  bool count(core::EventKind kind) {
    if (kind == core::EventKind::Completed || kind == core::EventKind::Failed) return false;
    ++counted_;
    return counted_ % kEvery == 0 || kind == core::EventKind::ToolCallEnd;
  }

  std::uint32_t counted() const { return counted_; }

 private:
  std::uint32_t counted_ = 0;
};

}  // namespace brask::harness
