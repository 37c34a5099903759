#include "brask/detectors/series.h"

namespace brask::detectors {

std::vector<double> number_series(std::span<const core::Observation> observations,
                                  std::string_view key) {
  std::vector<double> series;
  // Most records are other watchers' figures: their key bits pass them over unread.
  const auto bit = core::Observation::key_summary_of(key);
  for (const auto& observation : observations) {
    if ((observation.key_summary() & bit) == 0) continue;
    if (const auto value = observation.get_number(key)) series.push_back(*value);
  }
  return series;
}

}  // namespace brask::detectors
