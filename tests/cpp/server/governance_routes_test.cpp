// The compliance, skills and MCP routes through a real server, so that the sanitizer build runs
// each handler with its readers; the answers' details are covered by the library and HTTP tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;

using GovernanceRoutesTest = test_support::LiveServerTest;

TEST_F(GovernanceRoutesTest, ComplianceRoutes) {
  EXPECT_EQ(ok("GET", "/api/v1/compliance/frameworks").at("frameworks").size(), 6U);

  const auto report = ok("GET", "/api/v1/compliance/report");
  EXPECT_EQ(report.at("framework"), "EuAiAct");
  EXPECT_EQ(report.at("session_id"), "unknown");
  // With no query, the report is for the EU AI Act, has eight checks and is not compliant for the
  // default session "unknown".
  EXPECT_EQ(report.at("checks").size(), 8U);
  EXPECT_EQ(report.at("overall_compliant"), false);
  // The timestamp must carry an explicit UTC offset rather than a "Z" suffix.
  EXPECT_TRUE(report.at("generated_at").get<std::string>().ends_with("+00:00"));

  // GET knows only SOC 2 and the EU AI Act; POST knows every framework and reads no body.
  EXPECT_EQ(ok("GET", "/api/v1/compliance/report?framework=Gdpr").at("framework"), "EuAiAct");
  // The body is deliberately not JSON, which shows POST ignores it; "s%201" in the query is
  // percent-decoded to "s 1".
  const auto gdpr =
      ok("POST", "/api/v1/compliance/report?framework=Gdpr&session_id=s%201", "not json at all");
  EXPECT_EQ(gdpr.at("framework"), "Gdpr");
  EXPECT_EQ(gdpr.at("session_id"), "s 1");
  EXPECT_EQ(gdpr.at("checks"), json::array());
  EXPECT_EQ(gdpr.at("overall_compliant"), true);

  // A repeated query field is refused with 400 and this exact text by both methods, not resolved
  // by taking one of the values.
  for (const auto* method : {"GET", "POST"}) {
    const auto answer = exchange(method, "/api/v1/compliance/report?session_id=a&session_id=b");
    EXPECT_EQ(status_of(answer), 400U) << method;
    EXPECT_EQ(text_of(answer), "Failed to deserialize query string: duplicate field `session_id`");
  }
  EXPECT_EQ(ok("GET", "/api/v1/compliance/checklist?framework=EuAiAct-14").size(), 4U);
  // With two framework values, the first checklist entry is a SOC 2 item.
  EXPECT_EQ(ok("GET", "/api/v1/compliance/checklist?framework=A14&framework=soc2").at(0).at("id"),
            "SOC2.Security.1");
}

TEST_F(GovernanceRoutesTest, SkillsRoutes) {
  EXPECT_EQ(ok("GET", "/api/v1/skills").at("total"), 3);
  const auto skill = ok("GET", "/api/v1/skills/cost-optimizer");
  EXPECT_EQ(skill.at("observers"), json({"token", "cost"}));
  EXPECT_FALSE(skill.contains("preset"));
  // Skill names are matched case-sensitively: the capitalized name is not found, and the error
  // echoes the name as given.
  EXPECT_EQ(ok("GET", "/api/v1/skills/Cost-Optimizer"),
            json({{"error", "skill not found"}, {"name", "Cost-Optimizer"}}));
  // These three names are POST-only routes, so a GET on them gets 405 rather than a "skill not
  // found" lookup.
  for (const auto* literal : {"compose", "validate", "scaffold"}) {
    EXPECT_EQ(status_of(exchange("GET", std::string("/api/v1/skills/") + literal)), 405U);
  }

  // An unknown name and a non-string entry in the list do not cause a refusal; the answer still
  // lists strategies.
  const auto composed =
      ok("POST", "/api/v1/skills/compose", R"({"skills": ["cost-optimizer", "nope", 7]})");
  EXPECT_EQ(composed.at("strategies"), json({"degrade", "escalate"}));
  // An empty object still gets a 200, with an error member in the body.
  EXPECT_EQ(ok("POST", "/api/v1/skills/compose", "{}"), json({{"error", "no valid skills found"}}));
  // Malformed JSON is refused with 400, and a body not sent as application/json is refused with
  // 415.
  EXPECT_EQ(status_of(exchange("POST", "/api/v1/skills/compose", "{", "application/json")), 400U);
  EXPECT_EQ(status_of(exchange("POST", "/api/v1/skills/compose", "{}", "text/plain")), 415U);

  // A numeric preset still validates as true with no errors.
  EXPECT_EQ(ok("POST", "/api/v1/skills/validate", R"({"detectors": ["loop"], "preset": 3})"),
            json({{"valid", true}, {"errors", json::array()}}));
  const auto scaffold = ok("POST", "/api/v1/skills/scaffold", R"({"name": "mine"})");
  EXPECT_EQ(scaffold.at("name"), "mine");
  // When the request gives no author, the scaffold has no author key at all.
  EXPECT_FALSE(scaffold.contains("author"));
}

TEST_F(GovernanceRoutesTest, McpRoutes) {
  // The registry is process-wide, so other tests of this binary may have left entries.
  const auto before = ok("GET", "/api/v1/mcp/servers").at("count").get<std::size_t>();
  // The count in the answer to an add is the registry size after adding, one more than before.
  EXPECT_EQ(ok("POST", "/api/v1/mcp/servers", R"({"name": "cpp-route", "endpoint": "x"})"),
            json({{"added", "cpp-route"}, {"count", before + 1}}));
  const auto listed = ok("GET", "/api/v1/mcp/servers");
  EXPECT_EQ(listed.at("count"), before + 1);
  // With no transport in the request, the entry is listed with stdio.
  EXPECT_EQ(listed.at("servers").back(),
            json({{"name", "cpp-route"}, {"transport", "stdio"}, {"endpoint", "x"}}));
  EXPECT_EQ(ok("DELETE", "/api/v1/mcp/servers/cpp-route"), json({{"removed", "cpp-route"}}));
  EXPECT_EQ(ok("GET", "/api/v1/mcp/servers").at("count"), before);

  EXPECT_EQ(ok("GET", "/api/v1/mcp/discover"), json({{"discovered", json::array()}, {"count", 0}}));
  // The POST answer echoes the requested port, yet the following GET reports not_started with port
  // 0.
  EXPECT_EQ(ok("POST", "/api/v1/mcp/gateway", R"({"port": 8080})"),
            json({{"gateway", "started"}, {"port", 8080}}));
  EXPECT_EQ(ok("GET", "/api/v1/mcp/gateway"),
            json({{"gateway", "not_started"}, {"port", 0}, {"upstream_count", 0}}));
  // A port of -1 is answered with 9100.
  EXPECT_EQ(ok("POST", "/api/v1/mcp/server", R"({"port": -1})"),
            json({{"mcp_server", "started"}, {"port", 9100}}));
  EXPECT_EQ(ok("GET", "/api/v1/mcp/server"), json({{"mcp_server", "not_started"}, {"port", 0}}));
  EXPECT_EQ(ok("GET", "/api/v1/mcp/server/tools").at("tools").size(), 4U);
  EXPECT_EQ(ok("GET", "/api/v1/mcp/server/resources").at("resources").size(), 6U);
}

}  // namespace
}  // namespace brask::server
