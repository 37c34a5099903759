/*
 * Builds the built-in skills from constant tables, looks skills up by name, merges several skills
 * into one plugin selection, and checks skills written from the scaffold. Each built-in is a
 * BuiltinRow whose name lists are spans over per-skill constant arrays; builtin() copies every row
 * into owned strings, so a registry never points back into the tables. compose folds skills in the
 * order given, keeping each plugin name once, and validate returns error texts taken from the
 * header's constants.
 */
#include "brask/governance/skills.h"

#include <algorithm>
#include <array>

#include "brask/detectors/accuracy_risk.h"
#include "brask/detectors/cost_anomaly.h"
#include "brask/detectors/hallucination.h"
#include "brask/detectors/model_mismatch.h"
#include "brask/detectors/prompt_injection.h"
#include "brask/detectors/secret_leak.h"
#include "brask/detectors/variety_collapse.h"
#include "brask/governance/nullable_json.h"
#include "brask/harness/presets.h"
#include "brask/observers/accuracy_watcher.h"
#include "brask/observers/compliance_watcher.h"
#include "brask/observers/context_quality_watcher.h"
#include "brask/observers/cost_watcher.h"
#include "brask/observers/security_watcher.h"
#include "brask/observers/token_watcher.h"
#include "brask/strategies/circuit_break.h"
#include "brask/strategies/degrade.h"
#include "brask/strategies/diversify.h"
#include "brask/strategies/escalate.h"
#include "brask/strategies/isolate.h"
#include "brask/strategies/nudge.h"
#include "brask/strategies/quarantine.h"
#include "brask/strategies/replace.h"

namespace brask::governance {
namespace {

using nlohmann::json;
using Names = std::span<const std::string_view>;

// Plugin names are the plugins' own catalogue names, so a renamed plugin cannot leave a skill
// pointing at nothing.
namespace security_first {
// The element type is spelled out because literals alone would deduce an array of const char*,
// which a Names span cannot view.
constexpr std::array<std::string_view, 2> kTags = {"security", "production"};
// The element type is deduced from kName, so each kName must be a std::string_view for the Names
// span in kBuiltins to accept the array.
constexpr std::array kObservers = {observers::SecurityWatcher::kName,
                                   observers::ComplianceWatcher::kName};
constexpr std::array kDetectors = {detectors::SecretLeakDetector::kName,
                                   detectors::PromptInjectionDetector::kName};
constexpr std::array kStrategies = {strategies::CircuitBreakStrategy::kName,
                                    strategies::IsolateStrategy::kName,
                                    strategies::QuarantineStrategy::kName};
}  // namespace security_first

namespace cost_optimizer {
constexpr std::array<std::string_view, 2> kTags = {"cost", "dev"};
constexpr std::array kObservers = {observers::TokenWatcher::kName, observers::CostWatcher::kName};
constexpr std::array kDetectors = {detectors::CostAnomalyDetector::kName,
                                   detectors::ModelMismatchDetector::kName};
constexpr std::array kStrategies = {strategies::DegradeStrategy::kName,
                                    strategies::EscalateStrategy::kName};
}  // namespace cost_optimizer

namespace accuracy_max {
constexpr std::array<std::string_view, 1> kTags = {"quality"};
constexpr std::array kObservers = {observers::AccuracyWatcher::kName,
                                   observers::ContextQualityWatcher::kName};
constexpr std::array kDetectors = {detectors::AccuracyRiskDetector::kName,
                                   detectors::HallucinationDetector::kName,
                                   detectors::VarietyCollapseDetector::kName};
constexpr std::array kStrategies = {strategies::DiversifyStrategy::kName,
                                    strategies::NudgeStrategy::kName,
                                    strategies::ReplaceStrategy::kName};
}  // namespace accuracy_max

// Every span points at a constexpr array in this file, so a row stays valid for the life of the
// program.
struct BuiltinRow {
  std::string_view name;
  std::string_view description;
  Names tags;
  Names observers;
  Names detectors;
  Names strategies;
};

// This order is the order in which SkillRegistry::list() returns the built-ins.
constexpr std::array<BuiltinRow, 3> kBuiltins = {{
    {"security-first", "Maximum security posture", security_first::kTags,
     security_first::kObservers, security_first::kDetectors, security_first::kStrategies},
    {"cost-optimizer", "Minimum cost configuration", cost_optimizer::kTags,
     cost_optimizer::kObservers, cost_optimizer::kDetectors, cost_optimizer::kStrategies},
    {"accuracy-max", "Maximum accuracy with adversarial verification", accuracy_max::kTags,
     accuracy_max::kObservers, accuracy_max::kDetectors, accuracy_max::kStrategies},
}};

constexpr std::string_view kBuiltinVersion = "1.0.0";
constexpr std::string_view kBuiltinAuthor = "quenthale";
// Every built-in gets this preset, stored as the text harness::preset_name gives for it.
constexpr auto kBuiltinPreset = harness::Preset::Solo;

// Copies each view into an owned string, keeping the order.
std::vector<std::string> texts(Names names) {
  return {names.begin(), names.end()};
}

// Skips names already in `into` and repeats within `names`, keeping first-occurrence order: into
// {"a","b"} plus names {"b","c","c"} gives {"a","b","c"}. Each name costs a linear scan of `into`.
void add_missing(std::vector<std::string>& into, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (std::ranges::find(into, name) == into.end()) into.push_back(name);
  }
}

}  // namespace

SkillRegistry SkillRegistry::builtin() {
  SkillRegistry registry;
  registry.skills_.reserve(kBuiltins.size());
  for (const auto& row : kBuiltins) {
    // The braced values follow Skill's field order (name, version, description, author, tags,
    // observers, detectors, strategies, preset); reordering Skill's fields would put values in the
    // wrong members.
    registry.skills_.push_back(
        {std::string(row.name), std::string(kBuiltinVersion), std::string(row.description),
         std::string(kBuiltinAuthor), texts(row.tags), texts(row.observers), texts(row.detectors),
         texts(row.strategies), std::string(harness::preset_name(kBuiltinPreset))});
  }
  return registry;
}

std::optional<Skill> SkillRegistry::get(std::string_view name) const {
  // The projection compares each Skill::name with the view; if names repeat, the first match wins,
  // and a copy is returned.
  const auto found = std::ranges::find(skills_, name, &Skill::name);
  if (found == skills_.end()) return std::nullopt;
  return *found;
}

ComposedConfig SkillComposer::compose(std::span<const Skill> skills) {
  ComposedConfig config;
  for (const auto& skill : skills) {
    add_missing(config.observers, skill.observers);
    add_missing(config.detectors, skill.detectors);
    add_missing(config.strategies, skill.strategies);
    // A later skill's preset replaces an earlier one, while a skill without one keeps the one
    // before: A with "Solo" then B with none gives "Solo"; A with none then B with "x" gives "x".
    if (skill.preset) config.preset = skill.preset;
  }
  return config;
}

// Tags and all three plugin lists start empty and the preset absent, so validate on a fresh
// scaffold reports both errors.
Skill SkillSdk::scaffold(std::string name) {
  Skill skill;
  skill.name = std::move(name);
  skill.version = kScaffoldVersion;
  skill.description = kScaffoldPlaceholder;
  skill.author = kScaffoldPlaceholder;
  return skill;
}

std::vector<std::string> SkillSdk::validate(const Skill& skill) {
  std::vector<std::string> errors;
  // Strategies alone answer nothing: without an observer or detector no issue is ever raised.
  if (skill.observers.empty() && skill.detectors.empty()) errors.emplace_back(kErrNoPlugins);
  // Only the scaffold's placeholder counts as missing; an empty description is accepted.
  if (skill.description == kScaffoldPlaceholder) errors.emplace_back(kErrNoDescription);
  return errors;
}

// nlohmann::json objects keep their keys in a sorted map, so the output lists keys in ascending
// order whatever order they are written in here.
json skill_to_json(const Skill& skill) {
  return json{{"name", skill.name},
              {"version", skill.version},
              {"description", skill.description},
              {"author", skill.author},
              {"tags", skill.tags},
              {"observers", skill.observers},
              {"detectors", skill.detectors},
              {"strategies", skill.strategies},
              {"preset", nullable_json(skill.preset)}};
}

// Same key ordering as skill_to_json; an absent preset is written as null.
json composed_to_json(const ComposedConfig& config) {
  return json{{"observers", config.observers},
              {"detectors", config.detectors},
              {"strategies", config.strategies},
              {"preset", nullable_json(config.preset)}};
}

}  // namespace brask::governance
