#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace brask::server {

// The figures the health routes report for the whole process: how many health requests it has
// served, and the instant it was first asked about its health, from which uptime counts.
class HealthFigures {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  explicit HealthFigures(Now now = &Clock::now) : now_(now) {}
  HealthFigures(const HealthFigures&) = delete;
  HealthFigures& operator=(const HealthFigures&) = delete;

  // Counts one health request; returns the count that includes it.
  std::uint64_t count_request();
  // The health requests counted so far.
  std::uint64_t requests() const;
  // The start instant: the clock reading of the first call of this or of `uptime_secs`. Callers
  // racing that first call all wait for it and see the same instant.
  Clock::time_point start();
  // Whole seconds since the start, rounded down. The call that takes the start measures from its
  // own reading, so it answers 0.
  std::uint64_t uptime_secs();

 private:
  Clock::time_point start_at(Clock::time_point now);

  Now now_;
  std::atomic<std::uint64_t> requests_{0};
  std::once_flag started_;
  Clock::time_point start_{};
};

// The one set of figures of this process: never reset, also not when the server starts again.
HealthFigures& process_health_figures();

}  // namespace brask::server
