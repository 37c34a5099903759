#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "brask/core/contracts.h"
#include "brask/core/events.h"

namespace brask::observers {

// What a watcher works out from one event alone, kept so that the cycles that show the event
// again find it instead of working it out again. A pipeline hands each event over once as it
// arrives (`core::FeedListener`), and the memo keeps an entry for every one of them, in arrival
// order (nothing for an event that says nothing to the watcher): a cycle's history is then the
// newest stretch of the entries, and a pass over it walks them in step instead of looking each
// event up. The memo keeps the event alive as long as its entry, so an address found here is the
// event the value belongs to, never a later one at the same address. Events shown without
// having been handed over are simply not found.
template <typename Value>
class EventMemo {
 public:
  // More than a full history, so that every event a cycle shows is still here.
  static constexpr std::size_t kCapacity = 1024;

  void keep(const core::SharedEvent& event, std::optional<Value> value) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(Entry{event, std::move(value)});
  }

  std::optional<Value> find(const core::AgentEvent& event) const {
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      if (entry->event.get() == &event) return entry->value;
    }
    return std::nullopt;
  }

  // Calls `visit(index, event, known)` for each event of `history` whose kind is `wanted`, in
  // order, with its index in the history and
  // `known` pointing at what was kept for the event, or null when nothing was. Holds the lock for
  // the whole walk. Other events are not read.
  template <typename Wanted, typename Visit>
  void walk(const core::CycleHistory& history, Wanted&& wanted, Visit&& visit) const {
    std::lock_guard lock(mutex_);
    const auto& events = history.events;
    // Where the history's first event is when the history is the newest stretch of entries.
    const std::size_t base = entries_.size() - std::min(entries_.size(), events.size());
    std::size_t at = base;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!wanted(history.kinds[i])) continue;
      const auto& event = events[i];
      std::size_t found = base + i;
      if (found >= entries_.size() || entries_[found].event != event) {
        found = position(*event, at);
      }
      const Value* known = nullptr;
      if (found < entries_.size()) {
        if (entries_[found].value) known = &*entries_[found].value;
        at = found + 1;
      }
      visit(i, *event, known);
    }
  }

 private:
  struct Entry {
    core::SharedEvent event;
    std::optional<Value> value;
  };

  // Where the event's entry is, looked for from `from` on and then from the start; past the end
  // when it has none. A history of events handed over in order never gets here: it only costs
  // time, for a history that holds other events.
  std::size_t position(const core::AgentEvent& event, std::size_t from) const {
    for (std::size_t i = from; i < entries_.size(); ++i) {
      if (entries_[i].event.get() == &event) return i;
    }
    for (std::size_t i = 0; i < std::min(from, entries_.size()); ++i) {
      if (entries_[i].event.get() == &event) return i;
    }
    return entries_.size();
  }

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

}  // namespace brask::observers
