#pragma once

#include <chrono>
#include <cstdint>

namespace brask::server::http {

// A token bucket: `burst` tokens at first, `per_second` more each second up to `burst`. Used to
// tell a peer's bursts from a flood.
class RateBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RateBudget(std::uint64_t burst, std::uint64_t per_second, Clock::time_point now = Clock::now())
      : burst_(burst), per_second_(per_second), tokens_(burst), last_(now) {}

  // Takes a token; false when none is left.
  bool take(Clock::time_point now = Clock::now()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    const auto earned = static_cast<std::uint64_t>(elapsed.count()) * per_second_ / 1000;
    if (earned > 0) {
      tokens_ = tokens_ + earned > burst_ ? burst_ : tokens_ + earned;
      last_ = now;
    }
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }

 private:
  std::uint64_t burst_;
  std::uint64_t per_second_;
  std::uint64_t tokens_;
  Clock::time_point last_;
};

}  // namespace brask::server::http
