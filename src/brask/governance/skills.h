#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Skills: named, versioned bundles of plugin names for one purpose, a fixed registry of built-in
// ones, composing several into one selection, and the helpers a skill author starts from. Only
// names are handled here; building plugins from them is the factory's job.
namespace brask::governance {

struct Skill {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> tags;
  std::vector<std::string> observers;
  std::vector<std::string> detectors;
  std::vector<std::string> strategies;
  std::optional<std::string> preset;

  bool operator==(const Skill&) const = default;
};

// Skills by unique name. Listing follows the order in which skills were put in, so answers are
// stable from one call to the next.
class SkillRegistry {
 public:
  // The three built-in skills: "security-first", "cost-optimizer", "accuracy-max".
  static SkillRegistry builtin();

  // The skill with exactly this (case-sensitive) name.
  std::optional<Skill> get(std::string_view name) const;
  const std::vector<Skill>& list() const { return skills_; }

 private:
  std::vector<Skill> skills_;
};

// The union of several skills' plugin names, and the preset of the last one that has one.
struct ComposedConfig {
  std::vector<std::string> observers;
  std::vector<std::string> detectors;
  std::vector<std::string> strategies;
  std::optional<std::string> preset;

  bool operator==(const ComposedConfig&) const = default;
};

struct SkillComposer {
  // Names are only ever added, in first-occurrence order; a repeated skill adds nothing.
  static ComposedConfig compose(std::span<const Skill> skills);
};

inline constexpr std::string_view kScaffoldVersion = "0.1.0";
inline constexpr std::string_view kScaffoldPlaceholder = "TODO";
inline constexpr std::string_view kErrNoPlugins =
    "Skill must specify at least one observer or detector";
inline constexpr std::string_view kErrNoDescription = "Description is required";

struct SkillSdk {
  // A new skill to fill in: version "0.1.0", description and author "TODO", nothing enabled.
  static Skill scaffold(std::string name);
  // The rules the skill breaks, in rule order; empty when it is valid.
  static std::vector<std::string> validate(const Skill& skill);
};

// JSON forms; `preset` is written as null when absent.
nlohmann::json skill_to_json(const Skill& skill);
nlohmann::json composed_to_json(const ComposedConfig& config);

}  // namespace brask::governance
