/*
 * Converts session record items to and from JSON text for the durable store, using nlohmann::json.
 * Record types in brask::core get field-by-field to_json and from_json, which are found by
 * argument-dependent lookup. Variants are written with their alternative's name and read back by
 * matching that name. Timestamps are written as counts. Every reader gives nothing for text that
 * does not parse or lacks a required field. Some readers fill in defaults for fields that older
 * rows lack.
 */
#include "brask/server/session/kept_forms.h"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "brask/core/time.h"

// Field by field forms of the record types, found by argument-dependent lookup.
namespace brask::core {
namespace category {
// Each macro writes and reads exactly the listed members under their own names. A member missing
// on reading throws, which read_form turns into no item.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Loop, tool, calls, repeats)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StaleContext, file, pressure, read_count)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CostAnomaly, baseline, latest, ratio)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Deadlock, agents, wait_secs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Hallucination, reference, kind)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PromptInjection, patterns)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SecretLeak, label)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VarietyCollapse, similarity, outputs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ConversationStall, silence_secs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(GoalDrift, similarity)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ModelMismatch, complexity, model, recommended)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AccuracyRisk, risks)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RunawayCost, acceleration)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ResourceExhaustion, resource, usage)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(OutputDegradation, slope, window)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ComplianceGap, gap)
}  // namespace category

// A uuid as its 16 bytes.
void to_json(nlohmann::json& j, const Uuid& id) {
  // Written as a JSON array of the 16 byte values.
  j = std::vector<std::uint8_t>(id.bytes().begin(), id.bytes().end());
}
void from_json(const nlohmann::json& j, Uuid& id) {
  std::array<std::uint8_t, 16> bytes{};
  const auto read = j.get<std::vector<std::uint8_t>>();
  // Any length other than 16 throws a type error, so the row reads as no item.
  if (read.size() != bytes.size()) throw nlohmann::json::type_error::create(302, "uuid", &j);
  std::copy(read.begin(), read.end(), bytes.begin());
  id = Uuid(bytes);
}

namespace intervention {
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Nudge, message, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Interject, message, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Compact, target_ratio, layer)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Pause, reason, checkpoint_id)
void to_json(nlohmann::json& j, const Resume&) {
  // Resume has no members, so it is written as an empty object and reads back from any value.
  j = nlohmann::json::object();
}
void from_json(const nlohmann::json&, Resume&) {}
void to_json(nlohmann::json& j, const Escalate& e) {
  // An absent new_model or budget_increase is written as null rather than left out, because
  // from_json reads both keys with at().
  j = {{"new_model", e.new_model ? nlohmann::json(*e.new_model) : nlohmann::json()},
       {"budget_increase",
        e.budget_increase ? nlohmann::json(*e.budget_increase) : nlohmann::json()},
       {"reason", e.reason}};
}
void from_json(const nlohmann::json& j, Escalate& e) {
  // A null leaves the optional empty, while a missing key throws.
  if (!j.at("new_model").is_null()) e.new_model = j.at("new_model").get<std::string>();
  if (!j.at("budget_increase").is_null())
    e.budget_increase = j.at("budget_increase").get<std::uint64_t>();
  e.reason = j.at("reason").get<std::string>();
}
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Fork, count, subtasks)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Reroute, to_node, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Rollback, checkpoint_id, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Diversify, alternative_approach)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Isolate, level, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CircuitBreak, reason)
void to_json(nlohmann::json& j, const Replace& r) {
  // The new_model key is always written, as null when absent, to match the at() in from_json.
  j = {{"context_summary", r.context_summary},
       {"new_model", r.new_model ? nlohmann::json(*r.new_model) : nlohmann::json()}};
}
void from_json(const nlohmann::json& j, Replace& r) {
  r.context_summary = j.at("context_summary").get<std::string>();
  if (!j.at("new_model").is_null()) r.new_model = j.at("new_model").get<std::string>();
}
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Degrade, level)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Quarantine, reason)
}  // namespace intervention
}  // namespace brask::core

namespace brask::server::session::kept {
namespace {

using nlohmann::json;

// A variant as {"kind": the alternative's name, "fields": its members}; the name, not the
// position, so that a later build that orders the alternatives otherwise still reads it.
template <typename Variant, typename Name>
json variant_json(const Variant& value, Name name) {
  // The visited alternative goes through its own to_json, so every alternative must have one.
  json fields;
  std::visit([&fields](const auto& alternative) { fields = alternative; }, value);
  return json{{"kind", std::string(name(value))}, {"fields", std::move(fields)}};
}

template <typename Variant, typename Name, std::size_t... I>
std::optional<Variant> variant_from_impl(const json& j, Name name, std::index_sequence<I...>) {
  // Tries each alternative index in order, and the first whose name equals `kind` is filled from
  // "fields". An unknown kind leaves `found` empty, and the callers then drop the row.
  const auto kind = j.at("kind").get<std::string>();
  std::optional<Variant> found;
  (
      [&] {
        // Once an alternative has matched, the remaining indices are skipped.
        if (found) return;
        Variant candidate{std::in_place_index<I>};
        if (name(candidate) != kind) return;
        std::variant_alternative_t<I, Variant> alternative;
        from_json(j.at("fields"), alternative);
        found = Variant(std::move(alternative));
      }(),
      ...);
  return found;
}

template <typename Variant, typename Name>
std::optional<Variant> variant_from(const json& j, Name name) {
  return variant_from_impl<Variant>(j, name,
                                    std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Both writing and reading take names from core, so each alternative is kept and found under the
// same name.
const auto category_of = [](const core::IssueCategory& c) { return core::category_name(c); };
const auto intervention_of = [](const core::Intervention& i) { return core::intervention_name(i); };

// A timestamp is kept as the tick count of its duration since the epoch; at_nanos rebuilds one
// from a count taken as nanoseconds.
std::int64_t nanos(core::Timestamp at) {
  return at.time_since_epoch().count();
}
core::Timestamp at_nanos(std::int64_t count) {
  return core::Timestamp(std::chrono::nanoseconds(count));
}

// Reads `text` with `read`; nothing when it does not read (a row of a damaged store).
template <typename T, typename Read>
std::optional<T> read_form(std::string_view text, Read read) {
  // Parsing with exceptions off gives a discarded value for empty or cut-off text instead of
  // throwing.
  const auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  try {
    return read(parsed);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string issue_text(const core::DetectedIssue& issue, core::Timestamp found_at) {
  // Every field is written, so the issue read back equals this one; found_at goes in as a count.
  return json{{"id", issue.id},
              {"agent_id", issue.agent_id},
              {"category", variant_json(issue.category, category_of)},
              {"severity", issue.severity},
              {"confidence", issue.confidence},
              {"description", issue.description},
              {"details", issue.details},
              {"suggested_strategies", issue.suggested_strategies},
              {"found_at", nanos(found_at)}}
      .dump();
}

std::optional<KeptIssue> issue_from(std::string_view text) {
  return read_form<KeptIssue>(text, [](const json& j) -> std::optional<KeptIssue> {
    // An unknown category name drops the whole issue.
    auto category = variant_from<core::IssueCategory>(j.at("category"), category_of);
    if (!category) return std::nullopt;
    core::DetectedIssue issue;
    j.at("id").get_to(issue.id);
    j.at("agent_id").get_to(issue.agent_id);
    issue.category = std::move(*category);
    j.at("severity").get_to(issue.severity);
    j.at("confidence").get_to(issue.confidence);
    j.at("description").get_to(issue.description);
    j.at("details").get_to(issue.details);
    j.at("suggested_strategies").get_to(issue.suggested_strategies);
    std::optional<core::Timestamp> found_at;
    // found_at is optional, so a row without it reads back with no time.
    if (const auto at = j.find("found_at"); at != j.end())
      found_at = at_nanos(at->get<std::int64_t>());
    return KeptIssue{std::move(issue), found_at};
  });
}

std::string intervention_text(const harness::ChosenIntervention& chosen) {
  // An intervention sent without a cycle has null for "cycle".
  return json{{"intervention", variant_json(chosen.intervention, intervention_of)},
              {"cycle", chosen.cycle ? json(*chosen.cycle) : json()},
              {"at", nanos(chosen.at)},
              {"origin", harness::origin_name(chosen.origin)}}
      .dump();
}

std::optional<harness::ChosenIntervention> intervention_from(std::string_view text) {
  return read_form<harness::ChosenIntervention>(
      text, [](const json& j) -> std::optional<harness::ChosenIntervention> {
        auto intervention = variant_from<core::Intervention>(j.at("intervention"), intervention_of);
        if (!intervention) return std::nullopt;
        // This starts with no cycle and a Cycle origin; both are settled from the row below.
        harness::ChosenIntervention chosen{std::move(*intervention), std::nullopt,
                                           at_nanos(j.at("at").get<std::int64_t>()),
                                           harness::InterventionOrigin::Cycle};
        if (!j.at("cycle").is_null()) chosen.cycle = j.at("cycle").get<std::uint64_t>();
        // Kept before origins were: a cycle's, or else the API's.
        const auto origin = j.find("origin");
        // A kept origin name that is not known reads as Api. With no origin key, a row with a
        // cycle is Cycle and one with a null cycle is Api; for example, cycle 4 with no origin
        // reads as Cycle.
        chosen.origin = origin != j.end() ? harness::origin_from_name(origin->get<std::string>())
                                                .value_or(harness::InterventionOrigin::Api)
                        : chosen.cycle ? harness::InterventionOrigin::Cycle
                                       : harness::InterventionOrigin::Api;
        return chosen;
      });
}

std::string decision_text(const harness::HookDecision& decision) {
  return json{{"hook_event_name", decision.hook_event_name},
              {"tool_name", decision.tool_name},
              {"decision", decision.decision},
              {"reason", decision.reason},
              {"at", nanos(decision.at)},
              {"decided_by", decision.decided_by}}
      .dump();
}

std::optional<harness::HookDecision> decision_from(std::string_view text) {
  // Every field except decided_by is required.
  return read_form<harness::HookDecision>(text, [](const json& j) {
    // Kept before decisions said who made them: the harness made them all.
    return std::optional<harness::HookDecision>(harness::HookDecision{
        j.at("hook_event_name").get<std::string>(), j.at("tool_name").get<std::string>(),
        j.at("decision").get<std::string>(), j.at("reason").get<std::string>(),
        at_nanos(j.at("at").get<std::int64_t>()),
        j.value("decided_by", std::string(harness::kDecidedByHarness))});
  });
}

std::string result_text(const harness::HarnessResult& result) {
  // result_from reads back agent_id, the three counts and success, and each is required. Any other
  // field to_json writes is not read back.
  return result.to_json().dump();
}

std::optional<harness::HarnessResult> result_from(std::string_view text) {
  return read_form<harness::HarnessResult>(text, [](const json& j) {
    harness::HarnessResult result;
    j.at("agent_id").get_to(result.agent_id);
    j.at("observation_count").get_to(result.observation_count);
    j.at("detection_count").get_to(result.detection_count);
    j.at("intervention_count").get_to(result.intervention_count);
    j.at("success").get_to(result.success);
    return std::optional<harness::HarnessResult>(std::move(result));
  });
}

}  // namespace brask::server::session::kept
