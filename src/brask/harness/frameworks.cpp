/*
 * Keeps a compile-time table with one row per agent framework or coding assistant. Each row gives
 * the agent type, the preset, the text name, the alternative spellings and the space-separated
 * observer, detector and strategy names. Static checks tie the row count to the preset count, and
 * each row's position to its agent type's ordinal, so a lookup by agent type is a plain index.
 * Preset ordinals follow a different order, so a second compile-time array maps each preset to its
 * row. Parsing lower-cases the text and tries the exact names of all rows before any alias column;
 * text that matches nothing gives Solo.
 */
#include "brask/harness/frameworks.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "brask/core/unicode.h"

namespace brask::harness {
namespace {

using agent::AgentType;

// Must equal the number of rows and of presets, so that every preset ordinal has a slot in the row
// map built below.
constexpr std::size_t kFrameworkCount = 31;
static_assert(kFrameworkCount == kPresetCount);

// One row per framework, in the agent types' ordinal order.
constexpr std::array<Framework, kFrameworkCount> kFrameworks = {{
    {AgentType::Solo, Preset::Solo, "solo", "", "", "",
     "token latency cost accuracy security reliability context_quality orch",
     "loop stale_context cost_anomaly secret_leak hallucination accuracy_risk model_mismatch",
     "nudge compact pause escalate replace"},
    {AgentType::Custom, Preset::Custom, "custom", "", "", "",
     "token latency cost accuracy security", "loop stale_context secret_leak",
     "nudge compact pause"},
    {AgentType::LangGraph, Preset::LangGraph, "langgraph", "", "", "",
     "token latency orch comm context_quality reliability",
     "deadlock loop stale_context conversation_stall runaway_cost",
     "reroute nudge compact pause rollback"},
    {AgentType::CrewAi, Preset::CrewAi, "crewai", "crew_ai", "", "crew",
     "token latency orch comm accuracy diversity reliability",
     "deadlock variety_collapse conversation_stall goal_drift output_degradation",
     "diversify nudge pause replace fork"},
    {AgentType::AutoGen, Preset::AutoGen, "autogen", "", "", "",
     "token latency comm accuracy diversity security",
     "conversation_stall prompt_injection goal_drift variety_collapse loop",
     "nudge interject pause diversify rollback"},
    {AgentType::LangChain, Preset::LangChain, "langchain", "", "", "",
     "token latency cost accuracy security reliability context_quality",
     "loop stale_context hallucination secret_leak accuracy_risk cost_anomaly",
     "nudge compact pause escalate replace rollback"},
    {AgentType::OpenAiSwarm, Preset::OpenAiSwarm, "openai-swarm", "openaiswarm", "openai_swarm",
     "swarm", "token latency orch comm accuracy", "conversation_stall goal_drift loop deadlock",
     "nudge reroute pause diversify"},
    {AgentType::SemanticKernel, Preset::SemanticKernel, "semantic-kernel", "semantickernel", "",
     "sk", "token latency cost accuracy security compliance",
     "secret_leak prompt_injection accuracy_risk compliance_gap model_mismatch",
     "nudge pause isolate escalate quarantine"},
    {AgentType::Haystack, Preset::Haystack, "haystack", "", "", "",
     "token latency accuracy context_quality memory",
     "stale_context accuracy_risk hallucination output_degradation",
     "nudge compact replace rollback"},
    {AgentType::Dspy, Preset::Dspy, "dspy", "", "", "", "token latency cost accuracy orch",
     "accuracy_risk model_mismatch output_degradation cost_anomaly loop",
     "nudge escalate replace rollback compact"},
    {AgentType::LlamaIndex, Preset::LlamaIndex, "llamaindex", "llama-index", "", "",
     "token latency accuracy context_quality memory reliability",
     "stale_context hallucination accuracy_risk output_degradation loop",
     "nudge compact replace rollback pause"},
    {AgentType::TaskWeaver, Preset::TaskWeaver, "taskweaver", "", "", "",
     "token latency accuracy security reliability",
     "accuracy_risk secret_leak loop resource_exhaustion", "nudge pause escalate rollback"},
    {AgentType::Agno, Preset::Agno, "agno", "", "", "",
     "token latency cost accuracy memory diversity",
     "loop hallucination accuracy_risk cost_anomaly variety_collapse",
     "nudge compact diversify replace pause"},
    {AgentType::AtomicAgents, Preset::AtomicAgents, "atomic-agents", "atomicagents", "", "atomic",
     "token latency accuracy security", "loop hallucination accuracy_risk secret_leak",
     "nudge pause replace"},
    {AgentType::BeeAgent, Preset::BeeAgent, "bee-agent", "beeagent", "", "bee",
     "token latency orch reliability context_quality", "loop stale_context deadlock accuracy_risk",
     "nudge reroute compact pause rollback"},
    {AgentType::PydanticAi, Preset::PydanticAi, "pydantic-ai", "pydanticai", "", "pydantic",
     "token latency accuracy security compliance",
     "accuracy_risk secret_leak compliance_gap hallucination",
     "nudge pause isolate escalate quarantine"},
    {AgentType::ClaudeCode, Preset::ClaudeCode, "claude-code", "claudecode", "", "claude",
     "token latency cost accuracy security reliability context_quality",
     "loop stale_context cost_anomaly secret_leak hallucination accuracy_risk model_mismatch "
     "runaway_cost",
     "nudge compact pause escalate replace rollback interject degrade"},
    {AgentType::Aider, Preset::Aider, "aider", "", "", "",
     "token latency cost accuracy context_quality",
     "loop accuracy_risk cost_anomaly hallucination stale_context",
     "nudge compact pause replace rollback"},
    {AgentType::Cline, Preset::Cline, "cline", "", "", "", "token latency cost accuracy security",
     "loop secret_leak hallucination accuracy_risk cost_anomaly",
     "nudge compact pause replace escalate"},
    {AgentType::Continue, Preset::Continue, "continue", "", "", "",
     "token latency accuracy context_quality", "loop stale_context hallucination accuracy_risk",
     "nudge compact pause replace"},
    {AgentType::VercelAi, Preset::VercelAi, "vercel-ai", "vercelai", "", "vercel",
     "token latency cost accuracy", "loop cost_anomaly accuracy_risk", "nudge pause degrade"},
    {AgentType::Copilot, Preset::Copilot, "copilot", "", "", "", "token latency accuracy security",
     "secret_leak accuracy_risk prompt_injection", "nudge pause interject"},
    {AgentType::Cursor, Preset::Cursor, "cursor", "", "", "",
     "token latency cost accuracy context_quality", "loop stale_context accuracy_risk secret_leak",
     "nudge compact pause"},
    {AgentType::Windsurf, Preset::Windsurf, "windsurf", "", "", "",
     "token latency accuracy context_quality", "loop accuracy_risk hallucination", "nudge pause"},
    {AgentType::Devin, Preset::Devin, "devin", "", "", "", "token latency cost accuracy security",
     "loop cost_anomaly accuracy_risk secret_leak", "nudge pause degrade escalate"},
    {AgentType::AmazonQ, Preset::AmazonQ, "amazon-q", "amazonq", "", "q",
     "token latency cost security compliance", "secret_leak compliance_gap cost_anomaly",
     "nudge pause isolate"},
    {AgentType::ReplitAgent, Preset::ReplitAgent, "replit-agent", "replitagent", "", "replit",
     "token latency cost accuracy", "loop cost_anomaly accuracy_risk", "nudge pause degrade"},
    {AgentType::PearAi, Preset::PearAi, "pearai", "pear-ai", "", "pear", "token latency accuracy",
     "loop accuracy_risk", "nudge pause"},
    {AgentType::BoltNew, Preset::BoltNew, "bolt-new", "boltnew", "", "bolt",
     "token latency cost accuracy", "loop cost_anomaly accuracy_risk", "nudge pause degrade"},
    {AgentType::Lovable, Preset::Lovable, "lovable", "", "", "", "token latency cost accuracy",
     "loop cost_anomaly accuracy_risk", "nudge pause degrade"},
    {AgentType::V0, Preset::V0, "v0", "", "", "", "token latency accuracy security",
     "accuracy_risk secret_leak loop", "nudge pause"},
}};

// Rows are looked up by ordinal, so each must sit at its agent type's place; the preset ordinals
// are a permutation of the rows, built below.
constexpr bool rows_in_ordinal_order() {
  // Agent type ordinals are distinct, so this also proves that no agent type has two rows.
  for (std::size_t i = 0; i < kFrameworks.size(); ++i) {
    if (std::to_underlying(kFrameworks[i].agent_type) != i) return false;
  }
  return true;
}
// A row placed out of order fails the build rather than making framework_of(AgentType) return the
// wrong framework.
static_assert(rows_in_ordinal_order());

// Inverts the table by preset ordinal: Preset::Custom (ordinal 30) maps to row 1 and
// Preset::LangGraph (ordinal 1) to row 2. Each preset must appear in exactly one row; a slot left
// unset keeps 0, the solo row.
constexpr std::array<std::size_t, kFrameworkCount> kRowOfPreset = [] {
  std::array<std::size_t, kFrameworkCount> out{};
  for (std::size_t i = 0; i < kFrameworks.size(); ++i) {
    out[std::to_underlying(kFrameworks[i].preset)] = i;
  }
  return out;
}();

// Whether `word` is one of the space-separated words of `words`.
bool among(std::string_view words, std::string_view word) {
  // Walks the list one word at a time, comparing whole words only, so "crew" does not match inside
  // "crew_ai". An empty list holds no words and never matches.
  while (!words.empty()) {
    const auto space = words.find(' ');
    if (words.substr(0, space) == word) return true;
    // On the last word find returns npos and substr took the whole rest, so there is nothing left
    // to strip.
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return false;
}

// The row whose name, or one of whose `spellings` (the row's members to search), is `text`
// lower-cased; names are matched before any other spelling.
template <typename... Spellings>
std::optional<Framework> find(std::string_view text, Spellings... spellings) {
  // Empty or all-unmatched text yields no row, and the public parsers turn that into Solo.
  const std::string lower = core::to_lower_unicode(text);
  if (lower.empty()) return std::nullopt;
  // Names are searched across every row first, so a name always wins over an alias or short
  // spelling of an earlier row.
  for (const auto& row : kFrameworks) {
    if (row.name == lower) return row;
  }
  for (const auto& row : kFrameworks) {
    // A fold over the member pointers: each row is searched in every requested column before the
    // next row is tried, so among alias matches the earlier row wins.
    if ((among(row.*spellings, lower) || ...)) return row;
  }
  return std::nullopt;
}

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const Framework> frameworks() {
  return kFrameworks;
}

// at throws std::out_of_range for an ordinal outside the table, such as a value cast into the
// enum.
const Framework& framework_of(AgentType type) {
  return kFrameworks.at(std::to_underlying(type));
}

// Two checked lookups: preset ordinal to row index, then row index to row.
const Framework& framework_of(Preset preset) {
  return kFrameworks.at(kRowOfPreset.at(std::to_underlying(preset)));
}

std::string_view agent_type_name(AgentType type) {
  return framework_of(type).name;
}

// Also searches the type-only spellings, so "openai_swarm" gives AgentType::OpenAiSwarm even
// though parse_preset returns Solo for it.
AgentType parse_agent_type(std::string_view text) {
  const auto row = find(text, &Framework::aliases, &Framework::type_aliases);
  return row ? row->agent_type : AgentType::Solo;
}

Preset parse_preset(std::string_view text) {
  // For example, "Crew_AI" lower-cases to "crew_ai", which is CrewAi's alias, and gives
  // Preset::CrewAi.
  const auto row = find(text, &Framework::aliases);
  return row ? row->preset : Preset::Solo;
}

Preset parse_short_preset(std::string_view text) {
  // "swarm" gives Preset::OpenAiSwarm here, but "openaiswarm" gives Solo, because the aliases
  // column is not searched.
  const auto row = find(text, &Framework::short_names);
  return row ? row->preset : Preset::Solo;
}

}  // namespace brask::harness
