#pragma once

#include <span>
#include <string_view>

#include "brask/agent/agent_type.h"
#include "brask/harness/presets.h"

// The agent frameworks and coding assistants the system knows by name: one row each, the one
// place that says what each is called and which preset, with which plugins, serves it. The server,
// the presets and the Python module read their names here.
namespace brask::harness {

struct Framework {
  agent::AgentType agent_type;
  Preset preset;
  // The text name by which it is listed and chosen ("openai-swarm").
  std::string_view name;
  // Further spellings a client may send for the agent type and the preset, space-separated.
  std::string_view aliases;
  // Spellings taken for the agent type only: as a preset they give "solo".
  std::string_view type_aliases;
  // The short spellings the Python module takes for the preset ("swarm"), beside the name.
  std::string_view short_names;
  // The preset's plugin names, each list separated by single spaces (presets.h splits them).
  std::string_view observers;
  std::string_view detectors;
  std::string_view strategies;
};

// Every framework, in the agent types' ordinal order.
std::span<const Framework> frameworks();

const Framework& framework_of(agent::AgentType type);
const Framework& framework_of(Preset preset);

// The text name of an agent type, as the catalogue lists it ("openai-swarm").
std::string_view agent_type_name(agent::AgentType type);

// Lower-case the text, then look it up among the names and aliases; anything unknown is solo.
agent::AgentType parse_agent_type(std::string_view text);
Preset parse_preset(std::string_view text);
// The same among the names and the Python module's short spellings (not the aliases).
Preset parse_short_preset(std::string_view text);

}  // namespace brask::harness
