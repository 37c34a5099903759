#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "brask/core/events.h"

namespace brask::observers {

// What a watcher works out from one event alone, kept so that the cycles that show the event
// again find it instead of working it out again. A pipeline hands each event over once as it
// arrives (`core::FeedListener`); the memo keeps the event alive as long as its value, so an
// address found here is the event the value belongs to, never a later one at the same address.
// Events shown without having been handed over are simply not found.
template <typename Value>
class EventMemo {
 public:
  // More than a full history, so that every event a cycle shows is still here.
  static constexpr std::size_t kCapacity = 1024;

  void keep(const core::SharedEvent& event, Value value) {
    std::lock_guard lock(mutex_);
    if (order_.size() >= kCapacity) {
      values_.erase(order_.front().get());
      order_.pop_front();
    }
    if (values_.insert_or_assign(event.get(), std::move(value)).second) order_.push_back(event);
  }

  std::optional<Value> find(const core::AgentEvent& event) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(&event);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<core::SharedEvent> order_;
  std::unordered_map<const core::AgentEvent*, Value> values_;
};

}  // namespace brask::observers
