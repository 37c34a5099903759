/*
 * Builds the outward JSON for interventions and issues. An intervention becomes an object whose
 * "type" is a snake-case tag derived from its variant name, and a visitor then adds that
 * alternative's own fields beside it. An issue is flattened into one object, with its id, category
 * and severity written as text.
 */
#include "brask/core/records_json.h"

#include <cctype>

namespace brask::core {
namespace {

using Json = nlohmann::json;

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null, so the key is present either way.
  return value ? Json(*value) : Json(nullptr);
}

// Adds each variant's fields beside "type".
struct FieldWriter {
  // A reference to the object being filled; the writer lives only for one std::visit call in
  // intervention_to_json.
  Json& out;

  void operator()(const intervention::Nudge& v) {
    out["message"] = v.message;
    out["reason"] = v.reason;
  }
  void operator()(const intervention::Interject& v) {
    out["message"] = v.message;
    out["reason"] = v.reason;
  }
  void operator()(const intervention::Compact& v) {
    out["target_ratio"] = v.target_ratio;
    out["layer"] = compression_layer_name(v.layer);
  }
  void operator()(const intervention::Pause& v) {
    out["reason"] = v.reason;
    out["checkpoint_id"] = v.checkpoint_id.to_string();
  }
  void operator()(const intervention::Resume&) {}
  void operator()(const intervention::Escalate& v) {
    out["new_model"] = optional_json(v.new_model);
    out["budget_increase"] = optional_json(v.budget_increase);
    out["reason"] = v.reason;
  }
  void operator()(const intervention::Fork& v) {
    out["count"] = v.count;
    out["subtasks"] = v.subtasks;
  }
  void operator()(const intervention::Reroute& v) {
    out["to_node"] = v.to_node;
    out["reason"] = v.reason;
  }
  void operator()(const intervention::Rollback& v) {
    out["checkpoint_id"] = v.checkpoint_id.to_string();
    out["reason"] = v.reason;
  }
  void operator()(const intervention::Diversify& v) {
    out["alternative_approach"] = v.alternative_approach;
  }
  void operator()(const intervention::Isolate& v) {
    out["level"] = isolation_level_name(v.level);
    out["reason"] = v.reason;
  }
  void operator()(const intervention::CircuitBreak& v) { out["reason"] = v.reason; }
  void operator()(const intervention::Replace& v) {
    out["context_summary"] = v.context_summary;
    out["new_model"] = optional_json(v.new_model);
  }
  void operator()(const intervention::Degrade& v) { out["level"] = degrade_level_name(v.level); }
  void operator()(const intervention::Quarantine& v) { out["reason"] = v.reason; }
};

}  // namespace

std::string intervention_tag(const Intervention& intervention) {
  // Derived from the variant name so that the names live in one table.
  std::string tag;
  // Each uppercase letter starts a new word: it is lowered and, unless it is the first character,
  // preceded by an underscore, so "CircuitBreak" becomes "circuit_break" and "Nudge" becomes
  // "nudge".
  for (const char c : intervention_name(intervention)) {
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      if (!tag.empty()) tag += '_';
      tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      tag += c;
    }
  }
  return tag;
}

std::span<const std::string_view> stopping_tags() {
  // Static storage, so the returned span never dangles; these four strings are what
  // intervention_tag gives for the four alternatives that is_stopping tests.
  static constexpr std::string_view kTags[] = {"pause", "circuit_break", "quarantine", "isolate"};
  return kTags;
}

nlohmann::json intervention_to_json(const Intervention& intervention) {
  Json out = Json::object();
  out["type"] = intervention_tag(intervention);
  // The visitor writes into out through its reference, so the fields land beside "type"; Resume
  // adds nothing.
  std::visit(FieldWriter{out}, intervention);
  return out;
}

nlohmann::json issue_to_json(const DetectedIssue& issue) {
  // The id goes out as UUID text, and the category and severity by name, such as "secret_leak" and
  // "Warning"; the category's payload fields are not included.
  return {{"id", issue.id.to_string()},
          {"agent_id", issue.agent_id},
          {"category", category_name(issue.category)},
          {"severity", severity_name(issue.severity)},
          {"confidence", issue.confidence},
          {"description", issue.description},
          {"details", issue.details},
          {"suggested_strategies", issue.suggested_strategies}};
}

}  // namespace brask::core
