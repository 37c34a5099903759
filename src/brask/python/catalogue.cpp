/*
 * Thin forwarders that give the Python module the harness catalogue: preset parsing from the
 * module's short spellings and the name lists of presets, detectors, observers and strategies.
 * Each list is returned as string views that module.cpp copies into Python strings.
 */
#include "brask/harness/catalogue.h"
#include "brask/harness/frameworks.h"
#include "brask/harness/presets.h"
#include "brask/python/runs.h"

namespace brask::python {

using harness::Preset;

Preset preset_from_python_text(std::string_view text) {
  return harness::parse_short_preset(text);
}

std::vector<std::string_view> preset_names() {
  std::vector<std::string_view> names;
  for (auto preset : harness::all_presets()) names.push_back(harness::preset_name(preset));
  return names;
}

std::vector<std::string_view> detector_names() {
  return harness::detector_names();
}
std::vector<std::string_view> observer_names() {
  return harness::observer_names();
}
std::vector<std::string_view> strategy_names() {
  return harness::strategy_names();
}

}  // namespace brask::python
