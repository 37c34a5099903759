/*
 * Exercises the governance compliance module through its public functions. generate_report builds
 * a report for a framework and session from that framework's checklist, and report_to_json renders
 * it with sorted keys. Framework names resolve through a short rule and a full rule, and
 * checklists resolve by their own names. Text that matches nothing, or is missing, falls back to
 * EuAiAct or to both EU AI Act checklists. The catalogue test also checks that every framework_id
 * reads back through framework_by_full_rule.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brask/governance/compliance.h"

namespace brask::governance {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using F = ComplianceFramework;

// Keeps checklist order, so the ElementsAre comparisons below pin the order as well as the ids.
std::vector<std::string> ids(const std::vector<ComplianceCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& check : checks) out.push_back(check.id);
  return out;
}

// Midnight UTC of a fixed day plus the given milliseconds, so generated_at can be compared as
// exact text.
core::Timestamp at_millis(long long millis) {
  return core::Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}.time_since_epoch() +
                         std::chrono::milliseconds(millis)};
}

TEST(ComplianceReport, EachFrameworkGetsItsChecklistAndVerdict) {
  struct Case {
    F framework;
    std::size_t checks;
    bool compliant;
    std::vector<std::string> failed;
  };
  const std::vector<Case> cases = {
      {F::EuAiAct, 8, false, {"A14.4"}}, {F::Soc2Type2, 4, true, {}},
      {F::Iso27001, 0, true, {}},        {F::Gdpr, 0, true, {}},
      {F::Hipaa, 0, true, {}},           {F::PciDss, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(framework_id(c.framework)));
    const auto report = generate_report(c.framework, "s1");
    EXPECT_EQ(report.framework, c.framework);
    EXPECT_EQ(report.session_id, "s1");
    // ASSERT ends the whole test on a size mismatch, not just this case, so later cases are never
    // reached.
    ASSERT_EQ(report.checks.size(), c.checks);
    EXPECT_EQ(report.overall_compliant, c.compliant);
    std::vector<std::string> failed;
    for (const auto& result : report.checks) {
      EXPECT_EQ(result.passed, result.check.auto_detectable);
      // The evidence sentence is there for every check, the failed one included.
      EXPECT_EQ(result.evidence, std::string(kAuditEvidence));
      EXPECT_EQ(result.auditor_notes, std::nullopt);
      if (!result.passed) failed.push_back(result.check.id);
    }
    // Failed ids are collected in report order, so order is checked too.
    EXPECT_EQ(failed, c.failed);
  }
}

// Article 14 checks precede Article 15 checks in the report, and the SOC 2 list keeps Security
// before Availability and Confidentiality.
TEST(ComplianceReport, EuAiActChecksAreArticle14ThenArticle15) {
  std::vector<ComplianceCheck> checks;
  for (const auto& result : generate_report(F::EuAiAct, "x").checks) checks.push_back(result.check);
  EXPECT_THAT(ids(checks),
              ElementsAre("A14.1", "A14.2", "A14.3", "A14.4", "A15.1", "A15.2", "A15.3", "A15.4"));
  EXPECT_THAT(ids(soc2_checklist()), ElementsAre("SOC2.Security.1", "SOC2.Security.2",
                                                 "SOC2.Availability.1", "SOC2.Confidentiality.1"));
}

// With 120 ms the timestamp carries a three-digit fraction and a +00:00 offset.
TEST(ComplianceReport, JsonFormSortsKeysAndWritesTheOffsetTime) {
  const auto report = generate_report(F::Soc2Type2, "s1", at_millis(120));
  EXPECT_EQ(report.generated_at, "2024-05-01T00:00:00.120+00:00");
  const auto value = report_to_json(report);
  EXPECT_EQ(value.at("framework"), "Soc2Type2");
  EXPECT_EQ(value.at("overall_compliant"), true);
  // Nested objects also come out with sorted keys, and a missing auditor note is written as null.
  EXPECT_EQ(value.at("checks").at(0).dump(),
            R"({"auditor_notes":null,"check":{"auto_detectable":true,"brask_feature":)"
            R"("RBAC (Admin/Editor/Viewer/Auditor) + SSO","id":"SOC2.Security.1","requirement":)"
            R"("Logical and physical access controls"},"evidence":)"
            R"("Brask audit trail automatically captures this evidence.","passed":true})");
  // nlohmann::json keeps object keys sorted by default, so items() yields them alphabetically.
  const auto keys = [](const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
  };
  EXPECT_THAT(keys(value), ElementsAre("checks", "framework", "generated_at", "overall_compliant",
                                       "session_id"));
  // A whole second has no fraction at all.
  EXPECT_EQ(generate_report(F::Gdpr, "s", at_millis(2000)).generated_at,
            "2024-05-01T00:00:02+00:00");
}

// The short rule recognises only "soc2" and "Soc2Type2"; anything else, including a missing value,
// gives EuAiAct. The full rule also matches the six framework ids exactly. Case, trailing spaces
// and display names all fall back to EuAiAct.
TEST(ComplianceFrameworkRules, ShortAndFullRulesAreExactAndCaseSensitive) {
  struct Case {
    std::optional<std::string_view> text;
    F short_rule;
    F full_rule;
  };
  const std::vector<Case> cases = {
      {"soc2", F::Soc2Type2, F::Soc2Type2},  {"Soc2Type2", F::Soc2Type2, F::Soc2Type2},
      {"EuAiAct", F::EuAiAct, F::EuAiAct},   {std::nullopt, F::EuAiAct, F::EuAiAct},
      {"Iso27001", F::EuAiAct, F::Iso27001}, {"Gdpr", F::EuAiAct, F::Gdpr},
      {"Hipaa", F::EuAiAct, F::Hipaa},       {"PciDss", F::EuAiAct, F::PciDss},
      {"SOC2", F::EuAiAct, F::EuAiAct},      {"Soc2", F::EuAiAct, F::EuAiAct},
      {"gdpr", F::EuAiAct, F::EuAiAct},      {"", F::EuAiAct, F::EuAiAct},
      {"Gdpr ", F::EuAiAct, F::EuAiAct},     {"EU AI Act", F::EuAiAct, F::EuAiAct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "(missing)");
    EXPECT_EQ(framework_by_short_rule(c.text), c.short_rule);
    EXPECT_EQ(framework_by_full_rule(c.text), c.full_rule);
  }
}

// "A14"/"EuAiAct-14" and "A15"/"EuAiAct-15" pick one EU article, and the two SOC 2 names pick SOC
// 2. Anything else falls back to both EU checklists, including lowercase "a14", a missing name and
// "Gdpr". Gdpr does not get its own empty list.
TEST(ComplianceFrameworkRules, ChecklistIsChosenByItsOwnNames) {
  const auto both = ids(framework_checklist(F::EuAiAct));
  const auto a14 = ids(eu_ai_act_article_14_checklist());
  const auto a15 = ids(eu_ai_act_article_15_checklist());
  const auto soc2 = ids(soc2_checklist());
  const std::vector<std::pair<std::optional<std::string_view>, std::vector<std::string>>> cases = {
      {"A14", a14},        {"EuAiAct-14", a14}, {"A15", a15},  {"EuAiAct-15", a15},  {"soc2", soc2},
      {"Soc2Type2", soc2}, {"EuAiAct", both},   {"a14", both}, {std::nullopt, both}, {"Gdpr", both},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text ? std::string(*text) : "(missing)");
    EXPECT_EQ(ids(checklist_named(text)), expected);
  }
}

// The catalogue is compared as a whole JSON value. The EU entry lists articles, SOC 2 lists
// criteria, and the other four carry a description.
TEST(ComplianceCatalogue, ListsTheSixFrameworksWithTheirOwnDescriptions) {
  const auto expected = json::parse(R"({"frameworks": [
    {"id": "EuAiAct", "name": "EU AI Act",
     "articles": ["Article 14 - Human Oversight", "Article 15 - Record-Keeping"]},
    {"id": "Soc2Type2", "name": "SOC 2 Type II",
     "criteria": ["Security", "Availability", "Confidentiality"]},
    {"id": "Iso27001", "name": "ISO 27001", "description": "Information Security Management"},
    {"id": "Gdpr", "name": "GDPR", "description": "General Data Protection Regulation"},
    {"id": "Hipaa", "name": "HIPAA",
     "description": "Health Insurance Portability and Accountability Act"},
    {"id": "PciDss", "name": "PCI DSS",
     "description": "Payment Card Industry Data Security Standard"}]})");
  EXPECT_EQ(framework_catalogue_json(), expected);
  for (const auto framework : all_frameworks()) {
    EXPECT_EQ(framework_by_full_rule(framework_id(framework)), framework);
  }
}

}  // namespace
}  // namespace brask::governance
