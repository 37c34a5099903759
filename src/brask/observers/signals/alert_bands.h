#pragma once

#include <map>
#include <string>
#include <string_view>

// Readings that stay high for a while (context pressure, a full disk) are reported when they
// climb into a higher band, not at every reading: once above the limit, once more above the
// severe bound, and again only after falling back to the limit or below.
namespace brask::observers::signals {

class AlertBands {
 public:
  explicit AlertBands(double severe) : severe_(severe) {}

  // A reading for `subject` (an agent, a resource) against its limit: true when it is to be
  // reported.
  bool climbed(std::string_view subject, double value, double limit) {
    const int band = value > severe_ ? 2 : value > limit ? 1 : 0;
    auto found = last_band_.find(subject);
    if (found == last_band_.end()) {
      if (last_band_.size() >= kMaxSubjects) last_band_.clear();
      found = last_band_.emplace(std::string(subject), 0).first;
    }
    const bool higher = band > found->second;
    if (band == 0 || higher) found->second = band;
    return higher;
  }

 private:
  static constexpr std::size_t kMaxSubjects = 1024;
  double severe_;
  std::map<std::string, int, std::less<>> last_band_;
};

}  // namespace brask::observers::signals
