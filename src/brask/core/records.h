/*
 * Declares the value records that pass between detectors, strategies, health scoring and the audit
 * trail. A detected issue carries one of sixteen category payloads, a strategy result carries one
 * of fifteen interventions, and a health score groups its per-dimension scores. Every record has
 * defaulted equality, so whole records compare by value, variants included. The name functions
 * here, and the JSON and text forms in records_json and text_form, read each enum and variant by
 * its declaration order, so that order is part of the outward format.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/time.h"
#include "brask/core/uuid.h"

namespace brask::core {

// Ordered from least to most severe; comparisons use this order.
enum class Severity : std::uint8_t { Info, Warning, Error, Critical };
// Returns a view into a static table that stays valid for the whole run; the name follows
// enumerator order.
std::string_view severity_name(Severity severity);  // "Critical"

// The sixteen failure modes with their payloads, in declaration order.
namespace category {
struct Loop {
  std::string tool;
  std::uint32_t calls = 0;
  std::uint32_t repeats = 0;
  // Defaulted equality compares every member in order; std::variant's == needs it on each
  // alternative to compare IssueCategory values.
  bool operator==(const Loop&) const = default;
};
struct StaleContext {
  std::string file;
  double pressure = 0.0;
  std::uint32_t read_count = 0;
  bool operator==(const StaleContext&) const = default;
};
struct CostAnomaly {
  double baseline = 0.0;
  double latest = 0.0;
  double ratio = 0.0;
  bool operator==(const CostAnomaly&) const = default;
};
struct Deadlock {
  std::vector<std::string> agents;
  std::uint64_t wait_secs = 0;
  bool operator==(const Deadlock&) const = default;
};
struct Hallucination {
  std::string reference;
  std::string kind;
  bool operator==(const Hallucination&) const = default;
};
struct PromptInjection {
  std::string patterns;
  bool operator==(const PromptInjection&) const = default;
};
struct SecretLeak {
  std::string label;
  bool operator==(const SecretLeak&) const = default;
};
struct VarietyCollapse {
  double similarity = 0.0;
  std::uint32_t outputs = 0;
  bool operator==(const VarietyCollapse&) const = default;
};
struct ConversationStall {
  std::uint64_t silence_secs = 0;
  bool operator==(const ConversationStall&) const = default;
};
struct GoalDrift {
  double similarity = 0.0;
  bool operator==(const GoalDrift&) const = default;
};
struct ModelMismatch {
  std::string complexity;
  std::string model;
  std::string recommended;
  bool operator==(const ModelMismatch&) const = default;
};
struct AccuracyRisk {
  std::vector<std::string> risks;
  bool operator==(const AccuracyRisk&) const = default;
};
struct RunawayCost {
  double acceleration = 0.0;
  bool operator==(const RunawayCost&) const = default;
};
struct ResourceExhaustion {
  std::string resource;
  double usage = 0.0;
  bool operator==(const ResourceExhaustion&) const = default;
};
struct OutputDegradation {
  double slope = 0.0;
  std::uint32_t window = 0;
  bool operator==(const OutputDegradation&) const = default;
};
struct ComplianceGap {
  std::string gap;
  bool operator==(const ComplianceGap&) const = default;
};
}  // namespace category

using IssueCategory =
    std::variant<category::Loop, category::StaleContext, category::CostAnomaly, category::Deadlock,
                 category::Hallucination, category::PromptInjection, category::SecretLeak,
                 category::VarietyCollapse, category::ConversationStall, category::GoalDrift,
                 category::ModelMismatch, category::AccuracyRisk, category::RunawayCost,
                 category::ResourceExhaustion, category::OutputDegradation,
                 category::ComplianceGap>;

// The canonical name of a category ("secret_leak").
std::string_view category_name(const IssueCategory& category);
// The sixteen canonical names in declaration order.
const std::vector<std::string_view>& category_names();

// One issue reported by a detector.
struct DetectedIssue {
  Uuid id;
  std::string agent_id;
  // A default-constructed issue holds category::Loop, the variant's first alternative, with an
  // empty tool and zero counts.
  IssueCategory category;
  Severity severity = Severity::Info;
  double confidence = 0.0;
  std::string description;
  std::string details;
  std::vector<std::string> suggested_strategies;
  // Compares all fields: the category's active alternative and its payload, and
  // suggested_strategies element by element in order.
  bool operator==(const DetectedIssue&) const = default;
};

// Each enumerator's value indexes a name table in records.cpp, and those names appear in both the
// JSON and the text forms, so adding or reordering values needs the same change in the matching
// table.
enum class CompressionLayer : std::uint8_t { Budget, Snip, Microcompact, Autocompact };
enum class IsolationLevel : std::uint8_t { ToolRestrict, ContextRestrict, FullSandbox };
enum class DegradeLevel : std::uint8_t { Mild, Moderate, Severe };
std::string_view compression_layer_name(CompressionLayer layer);
std::string_view isolation_level_name(IsolationLevel level);
std::string_view degrade_level_name(DegradeLevel level);

// The fifteen interventions, in declaration order; field names are part of the text form.
namespace intervention {
// Each alternative's fields are also written under these names by intervention_to_json, so
// renaming a field changes both output forms.
struct Nudge {
  std::string message;
  std::string reason;
  bool operator==(const Nudge&) const = default;
};
struct Interject {
  std::string message;
  std::string reason;
  bool operator==(const Interject&) const = default;
};
struct Compact {
  double target_ratio = 0.0;
  CompressionLayer layer = CompressionLayer::Budget;
  bool operator==(const Compact&) const = default;
};
struct Pause {
  std::string reason;
  // Written as UUID text in both the JSON and the text form.
  Uuid checkpoint_id;
  bool operator==(const Pause&) const = default;
};
// Has no fields: its JSON form is only {"type": "resume"}, and its text form is the bare word
// Resume.
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct Escalate {
  // An absent value is written as null in JSON and as None in text; a present one is written as
  // Some(...) in text.
  std::optional<std::string> new_model;
  std::optional<std::uint64_t> budget_increase;
  std::string reason;
  bool operator==(const Escalate&) const = default;
};
struct Fork {
  // count and subtasks are stored independently, and nothing here ties count to subtasks.size().
  std::uint32_t count = 0;
  std::vector<std::string> subtasks;
  bool operator==(const Fork&) const = default;
};
struct Reroute {
  std::string to_node;
  std::string reason;
  bool operator==(const Reroute&) const = default;
};
struct Rollback {
  Uuid checkpoint_id;
  std::string reason;
  bool operator==(const Rollback&) const = default;
};
struct Diversify {
  std::string alternative_approach;
  bool operator==(const Diversify&) const = default;
};
struct Isolate {
  IsolationLevel level = IsolationLevel::ToolRestrict;
  std::string reason;
  bool operator==(const Isolate&) const = default;
};
struct CircuitBreak {
  std::string reason;
  bool operator==(const CircuitBreak&) const = default;
};
struct Replace {
  std::string context_summary;
  std::optional<std::string> new_model;
  bool operator==(const Replace&) const = default;
};
struct Degrade {
  DegradeLevel level = DegradeLevel::Mild;
  bool operator==(const Degrade&) const = default;
};
struct Quarantine {
  std::string reason;
  bool operator==(const Quarantine&) const = default;
};
}  // namespace intervention

using Intervention =
    std::variant<intervention::Nudge, intervention::Interject, intervention::Compact,
                 intervention::Pause, intervention::Resume, intervention::Escalate,
                 intervention::Fork, intervention::Reroute, intervention::Rollback,
                 intervention::Diversify, intervention::Isolate, intervention::CircuitBreak,
                 intervention::Replace, intervention::Degrade, intervention::Quarantine>;

// The variant name of an intervention ("CircuitBreak").
std::string_view intervention_name(const Intervention& intervention);

// Whether an intervention stops the agent until a resume comes: pause, circuit break, quarantine
// and isolate. The one place that says so; the integrations and the Python module read it here.
bool is_stopping(const Intervention& intervention);

// The proposal of one strategy for one issue.
struct StrategyResult {
  std::string strategy_name;
  // Rendered in full inside the StrategyResult text as its own nested record text.
  Intervention intervention;
  std::uint32_t priority = 0;
  std::string reasoning;
  double confidence = 0.0;
  bool operator==(const StrategyResult&) const = default;
};

enum class HealthTrend : std::uint8_t { Improving, Stable, Degrading };
std::string_view health_trend_name(HealthTrend trend);

// One score per health dimension, in declaration order; three are optional.
struct DimensionScores {
  double token_efficiency = 0.0;
  double latency = 0.0;
  double cost = 0.0;
  double accuracy = 0.0;
  double orchestration = 0.0;
  // communication, memory and diversity are the optional dimensions; health_score_to_json writes
  // an empty one as null, not as 0.
  std::optional<double> communication;
  double security = 0.0;
  double reliability = 0.0;
  double context_quality = 0.0;
  std::optional<double> memory;
  double compliance = 0.0;
  std::optional<double> diversity;
  bool operator==(const DimensionScores&) const = default;
};

struct HealthScore {
  std::string agent_id;
  double overall = 0.0;
  DimensionScores dimensions;
  // Defaults to Stable, the middle value, until a trend is set.
  HealthTrend trend = HealthTrend::Stable;
  bool operator==(const HealthScore&) const = default;
};

// {"agent_id", "overall", "dimensions": {...; absent optional scores as null}, "trend"}.
nlohmann::json health_score_to_json(const HealthScore& score);
// The health score's place in a document: the record, or null when there is none yet.
nlohmann::json health_score_to_json(const std::optional<HealthScore>& score);

// Values index kAuditKindNames, so their order decides what audit_kind_name returns.
enum class AuditKind : std::uint8_t { Observation, Detection, Decision, InterventionApplied };
std::string_view audit_kind_name(AuditKind kind);

// One record of the audit trail.
struct AuditEvent {
  Uuid id;
  Uuid cycle_id;
  AuditKind kind = AuditKind::Observation;
  std::string source;
  // A free-form JSON payload; defaulted equality compares it as a JSON value, so the key order of
  // objects does not matter.
  nlohmann::json data;
  std::uint64_t sequence = 0;
  // A nanosecond UTC time point, as declared in time.h.
  Timestamp timestamp;
  bool operator==(const AuditEvent&) const = default;
};

}  // namespace brask::core
