#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

namespace brask::server::session {

// The latest items of a list that must not grow without end: at most `capacity` of them, newest
// last, and a count of the older ones let go to make room. A session's own task appends while
// routes read, so the list carries its own mutex, held only for the change or the copy; what is
// let go is destroyed after it is released.
template <typename T>
class CappedLog {
 public:
  explicit CappedLog(std::size_t capacity) : capacity_(capacity) {}
  CappedLog(const CappedLog&) = delete;
  CappedLog& operator=(const CappedLog&) = delete;

  void append(T item) {
    std::optional<T> released;
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (items_.size() > capacity_) {
      released.emplace(std::move(items_.front()));
      items_.pop_front();
      ++dropped_;
    }
  }

  // Appends each of `items` in order, under one hold of the mutex.
  template <std::ranges::input_range Items>
  void append_all(const Items& items) {
    std::vector<T> released;
    std::lock_guard lock(mutex_);
    for (const auto& item : items) {
      items_.push_back(item);
      if (items_.size() > capacity_) {
        released.push_back(std::move(items_.front()));
        items_.pop_front();
        ++dropped_;
      }
    }
  }

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  // Items let go to make room, oldest first, over the list's life.
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

  // The newest `limit` items kept (all of them without a limit), oldest first, with the counts
  // of the items kept and of those let go, all read under one hold of the mutex.
  struct Slice {
    std::vector<T> items;
    std::size_t kept = 0;
    std::uint64_t dropped = 0;
  };
  Slice newest(std::optional<std::size_t> limit = {}) const {
    std::lock_guard lock(mutex_);
    const auto taken = std::min(items_.size(), limit.value_or(items_.size()));
    const auto first = items_.end() - static_cast<std::ptrdiff_t>(taken);
    return {std::vector<T>(first, items_.end()), items_.size(), dropped_};
  }

  // The items kept, oldest first.
  std::vector<T> snapshot() const {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::uint64_t dropped_ = 0;
  const std::size_t capacity_;
};

}  // namespace brask::server::session
