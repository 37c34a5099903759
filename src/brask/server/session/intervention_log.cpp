/*
 * Keeps two separately capped lists per session under one mutex. One holds interventions, from
 * cycles with their cycle number or sent without one. The other holds hook decisions. keep appends
 * an item and drops the oldest once at capacity, counting every drop. newest copies the tail of a
 * list for readers, together with its size and drop count.
 */
#include "brask/server/session/intervention_log.h"

#include <algorithm>
#include <utility>

namespace brask::server::session {

template <typename T>
void InterventionLog::keep(Kept<T>& into, T item) {
  // A capacity of zero keeps nothing: every item only adds to the dropped count.
  if (capacity_ == 0) {
    ++into.dropped;
    return;
  }
  // At capacity the oldest item goes first, so the size never passes capacity. With capacity 3 and
  // a fourth item, the first is dropped and dropped becomes 1.
  if (into.items.size() >= capacity_) {
    into.items.pop_front();
    ++into.dropped;
  }
  into.items.push_back(std::move(item));
}

template <typename T>
InterventionLog::Slice<T> InterventionLog::newest(const Kept<T>& from,
                                                  std::optional<std::size_t> limit) {
  const auto size = from.items.size();
  // Without a limit everything is taken, and a limit larger than the list is cut to its size. With
  // 5 items and limit 2, the last 2 are copied, oldest first.
  const auto taken = std::min(size, limit.value_or(size));
  const auto first = from.items.end() - static_cast<std::ptrdiff_t>(taken);
  return {std::vector<T>(first, from.items.end()), size, from.dropped};
}

void InterventionLog::on_interventions(std::uint64_t cycle,
                                       std::span<const core::Intervention> interventions) {
  // One timestamp, taken before locking, is shared by every intervention of the cycle.
  const auto at = core::utc_now();
  std::lock_guard lock(mutex_);
  for (const auto& intervention : interventions) {
    keep(interventions_, ChosenIntervention{intervention, cycle, at});
  }
}

void InterventionLog::add_sent(core::Intervention intervention) {
  // A sent intervention has no cycle number; its time is taken before the lock is held.
  ChosenIntervention sent{std::move(intervention), std::nullopt, core::utc_now()};
  std::lock_guard lock(mutex_);
  keep(interventions_, std::move(sent));
}

void InterventionLog::add_decision(HookDecision decision) {
  std::lock_guard lock(mutex_);
  keep(decisions_, std::move(decision));
}

InterventionLog::Slice<ChosenIntervention> InterventionLog::interventions(
    std::optional<std::size_t> limit) const {
  std::lock_guard lock(mutex_);
  return newest(interventions_, limit);
}

InterventionLog::Slice<HookDecision> InterventionLog::decisions(
    std::optional<std::size_t> limit) const {
  std::lock_guard lock(mutex_);
  return newest(decisions_, limit);
}

}  // namespace brask::server::session
