#include "brask/server/health_figures.h"

namespace brask::server {

std::uint64_t HealthFigures::count_request() {
  // A plain tally: nothing else is ordered by it.
  return requests_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t HealthFigures::requests() const {
  return requests_.load(std::memory_order_relaxed);
}

HealthFigures::Clock::time_point HealthFigures::start_at(Clock::time_point now) {
  std::call_once(started_, [this, now] { start_ = now; });
  return start_;
}

HealthFigures::Clock::time_point HealthFigures::start() {
  return start_at(now_());
}

std::uint64_t HealthFigures::uptime_secs() {
  const auto now = now_();
  const auto since = start_at(now);
  // A caller that read the clock just before a racing first call took the start is not behind it.
  if (now <= since) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - since);
  return static_cast<std::uint64_t>(elapsed.count());
}

HealthFigures& process_health_figures() {
  static HealthFigures figures;
  return figures;
}

}  // namespace brask::server
