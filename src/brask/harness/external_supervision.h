#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "brask/core/records.h"
#include "brask/harness/plugin_registry.h"
#include "brask/harness/presets.h"

// What every session fed from outside (Python `Session`, the events route, coding-assistant
// hooks) runs beside its preset, and how it speaks to the agent. The one place that decides it.
namespace brask::harness {

// Detectors run whatever the preset: leaked credentials, injected instructions and loops are
// what a real agent meets, and the signals name them for any preset. A preset that has one
// already keeps its own.
inline constexpr std::array<std::string_view, 3> kExternalDetectors = {"secret_leak",
                                                                       "prompt_injection", "loop"};

// Registers the detectors above that the preset lacks.
void add_external_detectors(PluginRegistry& registry, Preset preset);

// What was found and what to do, in the system's own words, for the agent and its user (hook
// answers, the events route's answers, `Session.feed`). The strategies' own texts stay in the
// interventions the session records.
std::string finding_advice(const core::DetectedIssue& issue);

// The stop an issue calls for whatever the preset's strategies chose: a loop that goes on after
// the agent was told of it is refused (circuit_break, with the advice as its reason). Nothing
// for any other issue.
std::optional<core::Intervention> required_stop(const core::DetectedIssue& issue);

// A loop that goes on after the agent was told of it.
bool loop_goes_on(const core::DetectedIssue& issue);

}  // namespace brask::harness
