#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/time.h"

// Compliance checklists that map regulatory requirements to the harness features covering them,
// and the reports built from them. Everything is computed from constants; nothing is stored.
namespace brask::governance {

enum class ComplianceFramework : std::uint8_t { EuAiAct, Soc2Type2, Iso27001, Gdpr, Hipaa, PciDss };

// Every framework, in catalogue order.
std::span<const ComplianceFramework> all_frameworks();

// The value's name, which is also its JSON form ("Soc2Type2").
std::string_view framework_id(ComplianceFramework framework);
// The name people know it by ("SOC 2 Type II").
std::string_view framework_name(ComplianceFramework framework);

// One requirement of a framework and the harness feature that satisfies it.
struct ComplianceCheck {
  std::string id;
  std::string requirement;
  std::string brask_feature;
  bool auto_detectable = false;

  bool operator==(const ComplianceCheck&) const = default;
};

struct ComplianceCheckResult {
  ComplianceCheck check;
  bool passed = false;
  std::optional<std::string> evidence;
  std::optional<std::string> auditor_notes;
};

struct ComplianceReport {
  ComplianceFramework framework = ComplianceFramework::EuAiAct;
  std::string session_id;
  std::string generated_at;  // RFC 3339 with the offset +00:00
  std::vector<ComplianceCheckResult> checks;
  bool overall_compliant = true;
};

inline constexpr std::string_view kAuditEvidence =
    "Brask audit trail automatically captures this evidence.";

std::vector<ComplianceCheck> soc2_checklist();
std::vector<ComplianceCheck> eu_ai_act_article_14_checklist();
std::vector<ComplianceCheck> eu_ai_act_article_15_checklist();

// The checklist behind a framework's report: Articles 14 then 15 for the EU AI Act, the SOC 2
// list for SOC 2 Type II, and an empty list for the frameworks without a checklist yet.
std::vector<ComplianceCheck> framework_checklist(ComplianceFramework framework);

// A report on the session: one result per check, in checklist order. The session is not looked
// up; its identifier is only copied. The first form stamps the report with the current time.
ComplianceReport generate_report(ComplianceFramework framework, std::string session_id);
ComplianceReport generate_report(ComplianceFramework framework, std::string session_id,
                                 core::Timestamp generated_at);

// Choosing a framework from request text; comparison is exact and case-sensitive. The short
// rule knows only SOC 2 and falls back to the EU AI Act for everything else, missing text
// included; the full rule also knows the four frameworks without a checklist.
ComplianceFramework framework_by_short_rule(std::optional<std::string_view> text);
ComplianceFramework framework_by_full_rule(std::optional<std::string_view> text);

// The checklist named by request text: "A14"/"EuAiAct-14", "A15"/"EuAiAct-15", "soc2"/"Soc2Type2";
// anything else, or nothing, gives Article 14 followed by Article 15.
std::vector<ComplianceCheck> checklist_named(std::optional<std::string_view> text);

// JSON forms; objects list their members in ascending key order.
nlohmann::json check_to_json(const ComplianceCheck& check);
nlohmann::json checks_to_json(std::span<const ComplianceCheck> checks);
nlohmann::json report_to_json(const ComplianceReport& report);

// The catalogue of frameworks: {"frameworks": [...]} with each framework's id, name and either
// its articles, its criteria or a description.
nlohmann::json framework_catalogue_json();

}  // namespace brask::governance
