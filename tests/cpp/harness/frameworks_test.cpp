#include "brask/harness/frameworks.h"

#include <gtest/gtest.h>

namespace brask::harness {
namespace {

using agent::AgentType;

// The three vocabularies read one table but take different spellings: the server's agent types
// and presets (names and aliases, "openai_swarm" for the agent type only) and the Python module's
// presets (names and short spellings).
TEST(Frameworks, EachVocabularyTakesItsOwnSpellings) {
  struct Case {
    const char* text;
    AgentType type;
    Preset preset;
    Preset short_preset;
  };
  const Case cases[] = {
      {"langgraph", AgentType::LangGraph, Preset::LangGraph, Preset::LangGraph},
      {"LangGraph", AgentType::LangGraph, Preset::LangGraph, Preset::LangGraph},
      {"CREW_AI", AgentType::CrewAi, Preset::CrewAi, Preset::Solo},
      {"crew", AgentType::Solo, Preset::Solo, Preset::CrewAi},
      // Spellings where the vocabularies part ways.
      {"custom", AgentType::Custom, Preset::Custom, Preset::Custom},
      {"openai_swarm", AgentType::OpenAiSwarm, Preset::Solo, Preset::Solo},
      {"OpenAISwarm", AgentType::OpenAiSwarm, Preset::OpenAiSwarm, Preset::Solo},
      {"Swarm", AgentType::Solo, Preset::Solo, Preset::OpenAiSwarm},
      {"pear-ai", AgentType::PearAi, Preset::PearAi, Preset::Solo},
      {"q", AgentType::Solo, Preset::Solo, Preset::AmazonQ},
      {"v0", AgentType::V0, Preset::V0, Preset::V0},
      {"", AgentType::Solo, Preset::Solo, Preset::Solo},
      {"no-such-thing", AgentType::Solo, Preset::Solo, Preset::Solo},
      {" langgraph", AgentType::Solo, Preset::Solo, Preset::Solo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_agent_type(c.text), c.type) << c.text;
    EXPECT_EQ(parse_preset(c.text), c.preset) << c.text;
    EXPECT_EQ(parse_short_preset(c.text), c.short_preset) << c.text;
  }
}

// Ordinals are what the catalogue lists by: "custom" is the second agent type and the last
// preset, and every name parses back to its own row in all three vocabularies.
TEST(Frameworks, EveryNameParsesBackToItsRow) {
  for (const auto& row : frameworks()) {
    EXPECT_EQ(parse_agent_type(row.name), row.agent_type) << row.name;
    EXPECT_EQ(parse_preset(row.name), row.preset) << row.name;
    EXPECT_EQ(parse_short_preset(row.name), row.preset) << row.name;
    EXPECT_EQ(&framework_of(row.preset), &framework_of(row.agent_type)) << row.name;
    EXPECT_EQ(preset_name(row.preset), row.name);
  }
  EXPECT_EQ(std::to_underlying(AgentType::Custom), 1);
  EXPECT_EQ(std::to_underlying(Preset::Custom), 30);
  EXPECT_EQ(agent_type_name(AgentType::Custom), "custom");
  EXPECT_EQ(agent_type_name(AgentType::V0), "v0");
}

}  // namespace
}  // namespace brask::harness
