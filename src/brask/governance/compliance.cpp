#include "brask/governance/compliance.h"

#include <algorithm>
#include <array>

#include "brask/governance/nullable_json.h"

namespace brask::governance {
namespace {

using nlohmann::json;

struct CheckRow {
  std::string_view id;
  std::string_view requirement;
  std::string_view brask_feature;
  bool auto_detectable;
};

constexpr std::array<CheckRow, 4> kSoc2 = {{
    {"SOC2.Security.1", "Logical and physical access controls",
     "RBAC (Admin/Editor/Viewer/Auditor) + SSO", true},
    {"SOC2.Security.2", "System monitoring and alerting",
     "16 detectors + PagerDuty/Slack/Discord alerts", true},
    {"SOC2.Availability.1", "System availability monitoring",
     "Health score + reliability watcher tracks uptime", true},
    {"SOC2.Confidentiality.1", "Encryption at rest and in transit",
     "KMS-encrypted audit trail + TLS everywhere", true},
}};

constexpr std::array<CheckRow, 4> kArticle14 = {{
    {"A14.1", "Human operators can intervene at any point",
     "Human gate with pause/approve/reject/override", true},
    {"A14.2", "Clear indicators when AI is operating autonomously",
     "Health score + intervention feed show harness activity", true},
    {"A14.3", "Ability to override AI decisions", "OverrideAction in human gate state machine",
     true},
    // Training people is outside what the harness can evidence by itself.
    {"A14.4", "Training for human operators", "Audit explainer + session replay for training",
     false},
}};

constexpr std::array<CheckRow, 4> kArticle15 = {{
    {"A15.1", "Complete logs of AI system operation",
     "Immutable append-only audit trail with hash chain", true},
    {"A15.2", "Records retained for appropriate period",
     "Configurable retention policies (days/storage limit)", true},
    {"A15.3", "Logs available for regulatory inspection",
     "Export to PDF/JSON/CSV. SIEM streaming (Splunk, Elastic)", true},
    {"A15.4", "Tamper-proof audit trail", "SHA-256 hash chain + optional ed25519 signing", true},
}};

struct FrameworkRow {
  ComplianceFramework framework;
  std::string_view id;
  std::string_view name;
  // Exactly one of these describes the framework in the catalogue.
  std::span<const std::string_view> articles;
  std::span<const std::string_view> criteria;
  std::string_view description;
};

constexpr std::array<std::string_view, 2> kEuArticles = {"Article 14 - Human Oversight",
                                                         "Article 15 - Record-Keeping"};
constexpr std::array<std::string_view, 3> kSoc2Criteria = {"Security", "Availability",
                                                           "Confidentiality"};

using enum ComplianceFramework;
constexpr std::array<FrameworkRow, 6> kFrameworks = {{
    {EuAiAct, "EuAiAct", "EU AI Act", kEuArticles, {}, ""},
    {Soc2Type2, "Soc2Type2", "SOC 2 Type II", {}, kSoc2Criteria, ""},
    {Iso27001, "Iso27001", "ISO 27001", {}, {}, "Information Security Management"},
    {Gdpr, "Gdpr", "GDPR", {}, {}, "General Data Protection Regulation"},
    {Hipaa, "Hipaa", "HIPAA", {}, {}, "Health Insurance Portability and Accountability Act"},
    {PciDss, "PciDss", "PCI DSS", {}, {}, "Payment Card Industry Data Security Standard"},
}};

// The short name that request texts may use for SOC 2 Type II.
constexpr std::string_view kSoc2Alias = "soc2";

bool names_soc2(std::optional<std::string_view> text) {
  return text == kSoc2Alias || text == kFrameworks[static_cast<std::size_t>(Soc2Type2)].id;
}

constexpr auto kAllFrameworks = [] {
  std::array<ComplianceFramework, kFrameworks.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kFrameworks[i].framework;
  return out;
}();

// The table is indexed by the enumeration's value.
constexpr bool rows_in_value_order() {
  for (std::size_t i = 0; i < kFrameworks.size(); ++i) {
    if (static_cast<std::size_t>(kFrameworks[i].framework) != i) return false;
  }
  return true;
}
static_assert(rows_in_value_order());

const FrameworkRow& row_of(ComplianceFramework framework) {
  return kFrameworks[static_cast<std::size_t>(framework)];
}

void append(std::vector<ComplianceCheck>& out, std::span<const CheckRow> rows) {
  for (const auto& row : rows) {
    out.push_back({std::string(row.id), std::string(row.requirement),
                   std::string(row.brask_feature), row.auto_detectable});
  }
}

std::vector<ComplianceCheck> checks_of(std::span<const CheckRow> first,
                                       std::span<const CheckRow> second = {}) {
  std::vector<ComplianceCheck> out;
  out.reserve(first.size() + second.size());
  append(out, first);
  append(out, second);
  return out;
}

}  // namespace

std::span<const ComplianceFramework> all_frameworks() {
  return kAllFrameworks;
}

std::string_view framework_id(ComplianceFramework framework) {
  return row_of(framework).id;
}

std::string_view framework_name(ComplianceFramework framework) {
  return row_of(framework).name;
}

std::vector<ComplianceCheck> soc2_checklist() {
  return checks_of(kSoc2);
}

std::vector<ComplianceCheck> eu_ai_act_article_14_checklist() {
  return checks_of(kArticle14);
}

std::vector<ComplianceCheck> eu_ai_act_article_15_checklist() {
  return checks_of(kArticle15);
}

std::vector<ComplianceCheck> framework_checklist(ComplianceFramework framework) {
  switch (framework) {
    case ComplianceFramework::EuAiAct:
      return checks_of(kArticle14, kArticle15);
    case ComplianceFramework::Soc2Type2:
      return checks_of(kSoc2);
    case ComplianceFramework::Iso27001:
    case ComplianceFramework::Gdpr:
    case ComplianceFramework::Hipaa:
    case ComplianceFramework::PciDss:
      break;
  }
  return {};
}

ComplianceReport generate_report(ComplianceFramework framework, std::string session_id) {
  return generate_report(framework, std::move(session_id), core::utc_now());
}

ComplianceReport generate_report(ComplianceFramework framework, std::string session_id,
                                 core::Timestamp generated_at) {
  ComplianceReport report;
  report.framework = framework;
  report.session_id = std::move(session_id);
  report.generated_at = core::format_rfc3339_offset(generated_at);
  for (auto& check : framework_checklist(framework)) {
    const bool passed = check.auto_detectable;
    report.checks.push_back({std::move(check), passed, std::string(kAuditEvidence), std::nullopt});
  }
  report.overall_compliant = std::ranges::all_of(
      report.checks, [](const ComplianceCheckResult& result) { return result.passed; });
  return report;
}

ComplianceFramework framework_by_short_rule(std::optional<std::string_view> text) {
  return names_soc2(text) ? Soc2Type2 : EuAiAct;
}

ComplianceFramework framework_by_full_rule(std::optional<std::string_view> text) {
  if (text == kSoc2Alias) return Soc2Type2;
  if (text) {
    for (const auto& row : kFrameworks) {
      if (row.id == *text) return row.framework;
    }
  }
  return EuAiAct;
}

std::vector<ComplianceCheck> checklist_named(std::optional<std::string_view> text) {
  if (text == "A14" || text == "EuAiAct-14") return checks_of(kArticle14);
  if (text == "A15" || text == "EuAiAct-15") return checks_of(kArticle15);
  if (names_soc2(text)) return checks_of(kSoc2);
  return checks_of(kArticle14, kArticle15);
}

json check_to_json(const ComplianceCheck& check) {
  return json{{"id", check.id},
              {"requirement", check.requirement},
              {"brask_feature", check.brask_feature},
              {"auto_detectable", check.auto_detectable}};
}

json checks_to_json(std::span<const ComplianceCheck> checks) {
  auto out = json::array();
  for (const auto& check : checks) out.push_back(check_to_json(check));
  return out;
}

json report_to_json(const ComplianceReport& report) {
  auto checks = json::array();
  for (const auto& result : report.checks) {
    checks.push_back(json{{"check", check_to_json(result.check)},
                          {"passed", result.passed},
                          {"evidence", nullable_json(result.evidence)},
                          {"auditor_notes", nullable_json(result.auditor_notes)}});
  }
  return json{{"framework", framework_id(report.framework)},
              {"session_id", report.session_id},
              {"generated_at", report.generated_at},
              {"checks", std::move(checks)},
              {"overall_compliant", report.overall_compliant}};
}

json framework_catalogue_json() {
  auto frameworks = json::array();
  for (const auto& row : kFrameworks) {
    json entry{{"id", row.id}, {"name", row.name}};
    if (!row.articles.empty()) entry["articles"] = row.articles;
    if (!row.criteria.empty()) entry["criteria"] = row.criteria;
    if (!row.description.empty()) entry["description"] = row.description;
    frameworks.push_back(std::move(entry));
  }
  return json{{"frameworks", std::move(frameworks)}};
}

}  // namespace brask::governance
