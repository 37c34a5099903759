/*
 * Tests the skill layer. SkillRegistry::builtin holds three skills whose plugin names the harness
 * factories can build. SkillComposer::compose merges skills into one, taking each plugin list as a
 * union in first-occurrence order and the preset from the last skill that sets one.
 * SkillSdk::validate reports rule errors in a fixed order. scaffold produces a template that fails
 * both rules until it is filled in.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brask/governance/skills.h"
#include "brask/harness/catalogue.h"

namespace brask::governance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a skill with only plugin lists and an optional preset set, leaving other fields default.
Skill skill_with(std::vector<std::string> observers, std::vector<std::string> detectors,
                 std::optional<std::string> preset = std::nullopt) {
  Skill skill;
  skill.observers = std::move(observers);
  skill.detectors = std::move(detectors);
  skill.preset = std::move(preset);
  return skill;
}

// Each listed observer, detector and strategy name must resolve through the harness factory, so
// the skills only name plugins that can be built.
TEST(SkillRegistry, BuiltinsInTableOrderNameOnlyPluginsTheFactoryKnows) {
  const auto registry = SkillRegistry::builtin();
  std::vector<std::string> names;
  for (const auto& skill : registry.list()) {
    names.push_back(skill.name);
    EXPECT_EQ(skill.version, "1.0.0");
    EXPECT_EQ(skill.author, "quenthale");
    EXPECT_EQ(skill.preset, "solo");
    for (const auto& name : skill.observers)
      EXPECT_NE(harness::make_observer(name), nullptr) << name;
    for (const auto& name : skill.detectors)
      EXPECT_NE(harness::make_detector(name), nullptr) << name;
    for (const auto& name : skill.strategies) {
      EXPECT_NE(harness::make_strategy(name), nullptr) << name;
    }
  }
  EXPECT_THAT(names, ElementsAre("security-first", "cost-optimizer", "accuracy-max"));

  const auto security = registry.get("security-first");
  ASSERT_TRUE(security);
  EXPECT_EQ(security->description, "Maximum security posture");
  EXPECT_THAT(security->tags, ElementsAre("security", "production"));
  EXPECT_THAT(security->observers, ElementsAre("security", "compliance"));
  EXPECT_THAT(security->detectors, ElementsAre("secret_leak", "prompt_injection"));
  EXPECT_THAT(security->strategies, ElementsAre("circuit_break", "isolate", "quarantine"));
  // Lookup is exact.
  EXPECT_FALSE(registry.get("SECURITY-FIRST"));
  EXPECT_FALSE(registry.get("security-first "));
}

// security-first appears twice; its second copy must change nothing.
TEST(SkillComposer, UnionInFirstOccurrenceOrder) {
  const auto registry = SkillRegistry::builtin();
  const std::vector<Skill> skills = {*registry.get("security-first"),
                                     *registry.get("cost-optimizer"),
                                     *registry.get("security-first")};
  const auto composed = SkillComposer::compose(skills);
  EXPECT_THAT(composed.observers, ElementsAre("security", "compliance", "token", "cost"));
  EXPECT_THAT(composed.detectors,
              ElementsAre("secret_leak", "prompt_injection", "cost_anomaly", "model_mismatch"));
  EXPECT_THAT(composed.strategies,
              ElementsAre("circuit_break", "isolate", "quarantine", "degrade", "escalate"));
  // Both built-ins use "solo", so the composed preset is "solo".
  EXPECT_EQ(composed.preset, "solo");
  // The repeated skill added nothing.
  EXPECT_EQ(composed, SkillComposer::compose(std::span(skills).first(2)));
}

// a and b set presets; none sets none. A later skill without a preset keeps the earlier one; only
// nullopt results when no skill has a preset, including an empty list.
TEST(SkillComposer, LastSkillWithAPresetWins) {
  const auto a = skill_with({"token", "cost"}, {}, "solo");
  const auto b = skill_with({"cost", "latency"}, {"loop"}, "crewai");
  const auto none = skill_with({"token"}, {"loop", "deadlock"});
  struct Case {
    std::vector<Skill> skills;
    std::optional<std::string> preset;
  };
  const std::vector<Case> cases = {
      {{a, b}, "crewai"},          {{b, a}, "solo"},       {{a, none}, "solo"},
      {{none, b, none}, "crewai"}, {{none}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SkillComposer::compose(c.skills).preset, c.preset);
  // b, a, none gives cost and latency from b, then token from a; cost is not repeated.
  EXPECT_THAT(SkillComposer::compose(std::vector{b, a, none}).observers,
              ElementsAre("cost", "latency", "token"));
  EXPECT_THAT(SkillComposer::compose(std::vector{none, b}).detectors,
              ElementsAre("loop", "deadlock"));
}

TEST(SkillSdk, ValidationRulesInOrder) {
  struct Case {
    const char* what;
    Skill skill;
    std::vector<std::string> errors;
  };
  auto with_description = [](Skill skill, std::string description) {
    skill.description = std::move(description);
    return skill;
  };
  auto with_strategy = [](Skill skill) {
    skill.strategies = {"nudge"};
    return skill;
  };
  const std::string no_plugins(kErrNoPlugins);
  const std::string no_description(kErrNoDescription);
  const std::vector<Case> cases = {
      {"empty", Skill{}, {no_plugins}},
      {"one detector, no description", skill_with({}, {"loop"}), {}},
      {"one observer", skill_with({"token"}, {}), {}},
      {"strategies do not count", with_strategy(Skill{}), {no_plugins}},
      {"placeholder only", with_description(Skill{}, "TODO"), {no_plugins, no_description}},
      {"placeholder with a detector",
       with_description(skill_with({}, {"loop"}), "TODO"),
       {no_description}},
      {"placeholder is exact", with_description(skill_with({}, {"loop"}), "todo"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SkillSdk::validate(c.skill), c.errors) << c.what;
}

TEST(SkillSdk, ScaffoldIsAnEmptyTemplateThatFailsBothRules) {
  const auto skill = SkillSdk::scaffold("mine");
  EXPECT_EQ(skill.name, "mine");
  EXPECT_EQ(skill.version, "0.1.0");
  EXPECT_EQ(skill.description, "TODO");
  EXPECT_EQ(skill.author, "TODO");
  EXPECT_THAT(skill.tags, IsEmpty());
  EXPECT_THAT(skill.observers, IsEmpty());
  EXPECT_THAT(skill.detectors, IsEmpty());
  EXPECT_THAT(skill.strategies, IsEmpty());
  EXPECT_EQ(skill.preset, std::nullopt);
  // A fresh scaffold fails both rules, in the same order as above.
  EXPECT_EQ(SkillSdk::validate(skill),
            (std::vector<std::string>{std::string(kErrNoPlugins), std::string(kErrNoDescription)}));
  // A missing preset is written as JSON null, not omitted.
  EXPECT_TRUE(skill_to_json(skill).at("preset").is_null());
}

}  // namespace
}  // namespace brask::governance
