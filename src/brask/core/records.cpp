/*
 * Backs the name and JSON helpers declared in records.h with fixed tables. Each enumeration or
 * variant becomes an index, either the enumerator's value or the variant's index(), and that index
 * picks its name from an array kept in declaration order. The health score's JSON form is built
 * here, with absent optional dimensions written as null and the trend written by name.
 */
#include "brask/core/records.h"

#include <array>

namespace brask::core {
namespace {

// Each table lists names in the same order as its enumeration's enumerators, which start at zero,
// so reordering one side without the other changes the names given out.
constexpr std::array<std::string_view, 4> kSeverityNames = {"Info", "Warning", "Error", "Critical"};
constexpr std::array<std::string_view, 4> kLayerNames = {"Budget", "Snip", "Microcompact",
                                                         "Autocompact"};
constexpr std::array<std::string_view, 3> kIsolationNames = {"ToolRestrict", "ContextRestrict",
                                                             "FullSandbox"};
constexpr std::array<std::string_view, 3> kDegradeNames = {"Mild", "Moderate", "Severe"};
constexpr std::array<std::string_view, 3> kTrendNames = {"Improving", "Stable", "Degrading"};
constexpr std::array<std::string_view, 4> kAuditKindNames = {"Observation", "Detection", "Decision",
                                                             "InterventionApplied"};
// Fifteen names in the order of the Intervention variant's alternatives; intervention_name indexes
// it with index(), and records_json derives its snake-case tags from these same strings.
constexpr std::array<std::string_view, 15> kInterventionNames = {
    "Nudge",    "Interject",    "Compact", "Pause",    "Resume",
    "Escalate", "Fork",         "Reroute", "Rollback", "Diversify",
    "Isolate",  "CircuitBreak", "Replace", "Degrade",  "Quarantine"};

// Casts the enumerator to its underlying number and uses that as the array index: Severity::Error
// becomes 2 and reads "Error".
template <std::size_t N, typename E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  return names[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view severity_name(Severity severity) {
  return name_of(kSeverityNames, severity);
}
std::string_view compression_layer_name(CompressionLayer layer) {
  return name_of(kLayerNames, layer);
}
std::string_view isolation_level_name(IsolationLevel level) {
  return name_of(kIsolationNames, level);
}
std::string_view degrade_level_name(DegradeLevel level) {
  return name_of(kDegradeNames, level);
}
std::string_view health_trend_name(HealthTrend trend) {
  return name_of(kTrendNames, trend);
}
std::string_view audit_kind_name(AuditKind kind) {
  return name_of(kAuditKindNames, kind);
}

// A function-local static, built on the first call and kept for the program's life, so the
// returned reference stays valid; its sixteen entries follow the IssueCategory alternatives in
// order.
const std::vector<std::string_view>& category_names() {
  static const std::vector<std::string_view> names = {
      "loop",          "stale_context",       "cost_anomaly",
      "deadlock",      "hallucination",       "prompt_injection",
      "secret_leak",   "variety_collapse",    "conversation_stall",
      "goal_drift",    "model_mismatch",      "accuracy_risk",
      "runaway_cost",  "resource_exhaustion", "output_degradation",
      "compliance_gap"};
  return names;
}

// index() is the position of the held alternative: category::SecretLeak is 6, which picks
// "secret_leak".
std::string_view category_name(const IssueCategory& category) {
  return category_names()[category.index()];
}

std::string_view intervention_name(const Intervention& intervention) {
  return kInterventionNames[intervention.index()];
}

bool is_stopping(const Intervention& intervention) {
  return std::holds_alternative<intervention::Pause>(intervention) ||
         std::holds_alternative<intervention::CircuitBreak>(intervention) ||
         std::holds_alternative<intervention::Quarantine>(intervention) ||
         std::holds_alternative<intervention::Isolate>(intervention);
}

nlohmann::json health_score_to_json(const HealthScore& score) {
  // Writes an absent score as JSON null instead of leaving the key out, so every dimension key
  // appears in the object.
  auto optional = [](const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  const auto& d = score.dimensions;
  nlohmann::json dimensions = {
      {"token_efficiency", d.token_efficiency},
      {"latency", d.latency},
      {"cost", d.cost},
      {"accuracy", d.accuracy},
      {"orchestration", d.orchestration},
      {"communication", optional(d.communication)},
      {"security", d.security},
      {"reliability", d.reliability},
      {"context_quality", d.context_quality},
      {"memory", optional(d.memory)},
      {"compliance", d.compliance},
      {"diversity", optional(d.diversity)},
  };
  // The trend name is copied into a std::string, such as "Stable" for a default-constructed score.
  return {{"agent_id", score.agent_id},
          {"overall", score.overall},
          {"dimensions", std::move(dimensions)},
          {"trend", std::string(health_trend_name(score.trend))}};
}

// Lets callers pass a score that may not exist yet without checking first.
nlohmann::json health_score_to_json(const std::optional<HealthScore>& score) {
  return score ? health_score_to_json(*score) : nlohmann::json(nullptr);
}

}  // namespace brask::core
