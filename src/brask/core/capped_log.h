#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

namespace brask::core {

// The weight of an item of a log kept to a count alone.
template <typename T>
struct Weightless {
  std::size_t operator()(const T&) const { return 0; }
};

// The latest items of a list that must not grow without end: at most `capacity` of them, newest
// last, and a count of the older ones let go to make room. With a byte limit, the items' weights
// (as `Weigh` tells them) are kept within it too, the newest item whatever it weighs. Items are
// numbered from 1 over the list's life, those let go included, so a reader can ask for what came
// after the last one it saw. A session's own task appends while routes read, so the list carries
// its own mutex, held only for the change or the copy; what is let go is destroyed after it is
// released. The one capped list of the project: a session's events, issues, interventions and
// decisions are each kept in one.
template <typename T, typename Weigh = Weightless<T>>
class CappedLog {
 public:
  explicit CappedLog(std::size_t capacity) : capacity_(capacity) {}
  CappedLog(const CappedLog&) = delete;
  CappedLog& operator=(const CappedLog&) = delete;

  // Answers the item's number: 1 for the first item the list ever took.
  std::uint64_t append(T item) {
    const auto weight = Weigh{}(item);
    std::vector<T> released;
    std::lock_guard lock(mutex_);
    push(std::move(item), weight, released);
    return dropped_ + items_.size();
  }

  // Appends each of `items` in order, under one hold of the mutex; answers the number of the
  // last one.
  template <std::ranges::input_range Items>
  std::uint64_t append_all(const Items& items) {
    std::vector<T> released;
    std::lock_guard lock(mutex_);
    for (const auto& item : items) push(item, Weigh{}(item), released);
    return dropped_ + items_.size();
  }

  // Puts back what a list kept before (a restart): `items`, oldest first, after `dropped` items
  // let go, so that every item keeps its number. Replaces what the list holds.
  void restore(std::vector<T> items, std::uint64_t dropped) {
    std::vector<T> released;
    std::lock_guard lock(mutex_);
    items_.clear();
    weights_.clear();
    bytes_ = 0;
    dropped_ = dropped;
    for (auto& item : items) {
      const auto weight = Weigh{}(item);
      push(std::move(item), weight, released);
    }
  }

  // Keeps the weights within `max_bytes` from now on, letting the oldest go at once if need be.
  void limit_bytes(std::size_t max_bytes) {
    std::vector<T> released;
    std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
    make_room(released);
  }

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // The weights of the items kept.
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Items let go to make room, oldest first, over the list's life.
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  // Some of the items kept, oldest first, with the counts of the items kept and of those let go,
  // the number of the first item given (the next to come when none is) and the weight of those
  // given, all read under one hold of the mutex.
  struct Slice {
    std::vector<T> items;
    std::size_t kept = 0;
    std::uint64_t dropped = 0;
    std::uint64_t first = 0;
    std::size_t bytes = 0;
  };

  // The newest `limit` items kept (all of them without a limit).
  Slice newest(std::optional<std::size_t> limit = {}) const {
    std::lock_guard lock(mutex_);
    const auto taken = std::min(items_.size(), limit.value_or(items_.size()));
    return slice(items_.size() - taken, taken);
  }

  // The first `limit` items kept (all of them without a limit) whose numbers come after `after`.
  Slice after(std::uint64_t after, std::optional<std::size_t> limit = {}) const {
    std::lock_guard lock(mutex_);
    const auto skipped = after > dropped_ ? after - dropped_ : 0;
    const auto start = static_cast<std::size_t>(std::min<std::uint64_t>(skipped, items_.size()));
    return slice(start, std::min(items_.size() - start, limit.value_or(items_.size())));
  }

  // The items kept, oldest first.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
  }

 private:
  // Called with the mutex held.
  void push(T item, std::size_t weight, std::vector<T>& released) {
    items_.push_back(std::move(item));
    weights_.push_back(weight);
    bytes_ += weight;
    make_room(released);
  }

  void make_room(std::vector<T>& released) {
    while (items_.size() > capacity_ || (bytes_ > max_bytes_ && items_.size() > 1)) {
      released.push_back(std::move(items_.front()));
      items_.pop_front();
      bytes_ -= weights_.front();
      weights_.pop_front();
      ++dropped_;
    }
  }

  Slice slice(std::size_t start, std::size_t count) const {
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = first + static_cast<std::ptrdiff_t>(count);
    const auto weights = weights_.begin() + static_cast<std::ptrdiff_t>(start);
    std::size_t bytes = 0;
    for (auto at = weights; at != weights + static_cast<std::ptrdiff_t>(count); ++at) bytes += *at;
    return {std::vector<T>(first, last), items_.size(), dropped_, dropped_ + start + 1, bytes};
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<std::size_t> weights_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_ = std::numeric_limits<std::size_t>::max();
  std::uint64_t dropped_ = 0;
  const std::size_t capacity_;
};

}  // namespace brask::core
