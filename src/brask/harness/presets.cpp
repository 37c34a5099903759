/*
 * Preset helpers built on the framework table. all_presets lists every ordinal once, built at
 * compile time. The name and plugin-list functions find the preset's row and split its
 * space-separated lists.
 */
#include "brask/harness/presets.h"

#include <algorithm>
#include <array>
#include <utility>

#include "brask/harness/frameworks.h"

namespace brask::harness {
namespace {

// Relies on preset ordinals running without gaps from 0 to kPresetCount - 1.
constexpr std::array<Preset, kPresetCount> kAllPresets = [] {
  std::array<Preset, kPresetCount> out{};
  for (std::size_t i = 0; i < kPresetCount; ++i) out[i] = static_cast<Preset>(i);
  return out;
}();

std::vector<std::string_view> split_names(std::string_view names) {
  std::vector<std::string_view> out;
  // Spaces plus one is the word count, for example "nudge pause" gives 2.
  out.reserve(static_cast<std::size_t>(std::count(names.begin(), names.end(), ' ')) + 1);
  // An empty list gives an empty vector.
  while (!names.empty()) {
    const auto space = names.find(' ');
    out.push_back(names.substr(0, space));
    if (space == std::string_view::npos) break;
    names.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::span<const Preset> all_presets() {
  return kAllPresets;
}

std::string_view preset_name(Preset preset) {
  return framework_of(preset).name;
}

std::vector<std::string_view> observers(Preset preset) {
  return split_names(framework_of(preset).observers);
}

std::vector<std::string_view> detectors(Preset preset) {
  return split_names(framework_of(preset).detectors);
}

std::vector<std::string_view> strategies(Preset preset) {
  return split_names(framework_of(preset).strategies);
}

}  // namespace brask::harness
