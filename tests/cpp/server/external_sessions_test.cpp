// Sessions fed with an agent's own events, over HTTP against a real server: creation, feeding
// with interventions and issues in the answer, the refusals (nothing of a refused request is
// applied), completion, the issue list of every session and pause sent through the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "brask/harness/session_logs.h"
#include "server/live_server.h"
#include "server/test_support.h"

namespace brask::server {
namespace {

namespace beast = boost::beast;
using nlohmann::json;

// One identical search call and its empty answer.
json search_call() {
  return json::array({{{"type", "tool_call_start"}, {"tool", "search"}, {"args", {{"q", "x"}}}},
                      {{"type", "tool_call_end"},
                       {"tool", "search"},
                       {"result", {{"content", "no results"}, {"duration_ms", 40}}}}});
}

std::vector<std::string> categories(const json& issues) {
  std::vector<std::string> names;
  for (const auto& issue : issues) names.push_back(issue.at("category").get<std::string>());
  return names;
}

class ExternalSessionsTest : public test_support::LiveServerTest {
 protected:
  std::string create(json body = json::object()) {
    body["source"] = "external";
    const auto answer = ok("POST", "/api/v1/sessions", body.dump());
    EXPECT_EQ(answer.at("status"), "running");
    EXPECT_EQ(answer.at("source"), "external");
    return answer.at("id").get<std::string>();
  }
  std::string path(const std::string& id, const std::string& tail = "") {
    return "/api/v1/sessions/" + id + tail;
  }
  json feed(const std::string& id, const json& events) {
    return ok("POST", path(id, "/events"), events.dump());
  }
};

TEST_F(ExternalSessionsTest, RepeatedCallsAreNamedAnsweredRecordedAndListed) {
  const auto id = create({{"task", "find a flight"}, {"agent_id", "travel"}});
  json seen_issues = json::array();
  json advice = json::array();
  for (int call = 0; call < 6; ++call) {
    const auto answer = feed(id, search_call());
    EXPECT_EQ(answer.at("accepted"), 2);
    EXPECT_EQ(answer.at("status"), "running");
    for (const auto& issue : answer.at("issues")) seen_issues.push_back(issue);
    for (const auto& intervention : answer.at("interventions")) advice.push_back(intervention);
  }
  const auto named = categories(seen_issues);
  EXPECT_NE(std::find(named.begin(), named.end(), "loop"), named.end()) << seen_issues;
  EXPECT_FALSE(advice.empty());
  EXPECT_EQ(seen_issues.front().at("agent_id"), "travel");
  // Each intervention handed back says what was found and what to do; the loop going on after
  // it was told is stopped, whatever the preset chose.
  for (const auto& intervention : advice) {
    EXPECT_TRUE(intervention.value("advice", "").ends_with("change approach or ask the user"))
        << intervention;
  }
  EXPECT_TRUE(std::any_of(advice.begin(), advice.end(), [](const json& i) {
    return i.at("type") == "circuit_break";
  })) << advice;

  // Every issue the answers carried is in the session's list, in the same order.
  const auto listed = ok("GET", path(id, "/issues"));
  EXPECT_EQ(listed.at("issues"), seen_issues);
  EXPECT_EQ(listed.at("issue_count"), seen_issues.size());
  EXPECT_EQ(listed.at("dropped_issue_count"), 0);
  // Recorded like a mock session's events: the session's own `started` and the twelve fed.
  const auto audit = ok("GET", path(id, "/audit"));
  ASSERT_EQ(audit.at("events").size(), 13U);
  EXPECT_EQ(audit.at("events")[0].at("type"), "started");
  EXPECT_EQ(audit.at("events")[1].at("agent_id"), "travel");  // filled in for the agent
}

TEST_F(ExternalSessionsTest, RefusedRequestsSayWhyAndApplyNothing) {
  const auto id = create();
  json bad = search_call();
  bad.push_back({{"type", "token_usage"}, {"input", "many"}});
  json too_many = json::array();
  for (int i = 0; i <= 10'000; ++i) too_many.push_back({{"type", "thinking_start"}});
  const auto mock = ok("POST", "/api/v1/sessions", R"({"turns":0})").at("id").get<std::string>();
  // A client feeding a session that was deleted must hear that it is gone.
  const auto deleted = create();
  ok("DELETE", path(deleted));

  const struct {
    std::string target;
    std::string body;
    unsigned status;
    std::string error_part;
  } cases[] = {
      {path(id, "/events"), bad.dump(), 400, "event 2: member \"input\""},
      {path(id, "/events"), too_many.dump(), 413, "at most 10000 events"},
      {path(id, "/events"), R"({"type":"no_such_event"})", 400, "event 0"},
      {path(mock, "/events"), search_call().dump(), 409, "built-in agent"},
      {path("nobody", "/events"), search_call().dump(), 404, "session not found"},
      {path("nobody", "/complete"), "", 404, "session not found"},
      {path(deleted, "/events"), search_call().dump(), 404, "session not found"},
      {path(deleted, "/complete"), "", 404, "session not found"},
      {"/api/v1/sessions", R"({"source":"external","root":"/no/such/dir"})", 400, "/no/such/dir"},
      {"/api/v1/sessions", R"({"source":"robot"})", 400, "unknown source"},
  };
  for (const auto& [target, body, status, error_part] : cases) {
    const auto answer = exchange("POST", target, body);
    ASSERT_EQ(status_of(answer), status) << target << "\n" << answer;
    EXPECT_NE(body_of(answer).at("error").get<std::string>().find(error_part), std::string::npos)
        << answer;
  }
  // Only the session's own `started` event: none of the refused events went in.
  EXPECT_EQ(ok("GET", path(id, "/audit")).at("events").size(), 1U);
  EXPECT_EQ(ok("GET", path(id)).at("status"), "running");
}

TEST_F(ExternalSessionsTest, CompletionEndsTheSessionOnceWithItsResult) {
  // Through the route: the session records a `completed` event of its own.
  const auto by_route = create();
  feed(by_route, search_call());
  const auto done = ok("POST", path(by_route, "/complete"));
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("result").at("success"), true);
  EXPECT_GE(done.at("result").at("observation_count"), 2);
  EXPECT_EQ(ok("POST", path(by_route, "/complete")).at("status"), "completed");  // unchanged
  const auto detail = ok("GET", path(by_route));
  EXPECT_EQ(detail.at("status"), "completed");
  EXPECT_FALSE(detail.at("completed_at").is_null());
  const auto refused = exchange("POST", path(by_route, "/events"), search_call().dump());
  EXPECT_EQ(status_of(refused), 409U) << refused;

  // By the agent's own word: a `failed` event ends the session as failed.
  const auto by_event = create();
  const auto answer = feed(by_event, {{"type", "failed"}, {"error", "gave up"}});
  EXPECT_EQ(answer.at("status"), "failed");
  EXPECT_EQ(ok("GET", path(by_event)).at("status"), "failed");
  EXPECT_EQ(ok("POST", path(by_event, "/complete")).at("result").at("success"), false);
}

// The agent's own end ends the session where it stands in a request: what follows it there is
// not fed (a key leaked after it raises nothing), and `accepted` counts what was.
TEST_F(ExternalSessionsTest, EventsAfterTheAgentsOwnEndAreNotFed) {
  const std::string key = "key sk-" + std::string(40, 'q');
  for (const std::string end : {"completed", "failed"}) {
    const auto id = create({{"agent_id", "me"}});
    const json events = json::array({{{"type", "thinking_start"}},
                                     // A helper's end is not the session's.
                                     {{"type", "completed"}, {"agent_id", "helper"}},
                                     {{"type", end}},
                                     {{"type", "output_complete"}, {"content", key}},
                                     {{"type", "thinking_end"}}});
    const auto answer = feed(id, events);
    EXPECT_EQ(answer.at("accepted"), 3) << end;
    EXPECT_EQ(answer.at("status"), end) << end;
    EXPECT_TRUE(answer.at("interventions").empty()) << answer;
    const auto listed = ok("GET", path(id, "/issues"));
    EXPECT_EQ(listed.dump().find("secret"), std::string::npos) << listed;
    const auto recorded = ok("GET", path(id, "/events")).at("events");
    ASSERT_EQ(recorded.size(), 4U) << recorded;  // its own `started` and the three fed
    EXPECT_EQ(recorded.back().at("type"), end);
  }
}

TEST_F(ExternalSessionsTest, PauseSentThroughTheApiComesBackInTheNextAnswer) {
  const auto id = create();
  EXPECT_EQ(ok("POST", path(id, "/pause")).at("status"), "ok");
  EXPECT_EQ(ok("POST", path(id, "/resume")).at("status"), "ok");
  const auto answer = feed(id, {{"type", "thinking_start"}});
  ASSERT_EQ(answer.at("interventions").size(), 2U) << answer;
  EXPECT_EQ(answer.at("interventions")[0].at("type"), "pause");
  EXPECT_EQ(answer.at("interventions")[1].at("type"), "resume");
  EXPECT_TRUE(feed(id, {{"type", "thinking_end"}}).at("interventions").empty());  // once only
}

TEST_F(ExternalSessionsTest, WebSocketSubscribersSeeFedEventsAndInterventionsSentThroughTheApi) {
  const auto id = create();
  auto ws = live.subscribe(id);
  const auto next_message = [&ws] {
    beast::flat_buffer buffer;
    ws->read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  };
  EXPECT_EQ(ok("POST", path(id, "/pause")).at("status"), "ok");
  const auto pushed = next_message();
  EXPECT_EQ(pushed.at("event"), "intervention") << pushed;
  EXPECT_EQ(pushed.at("session_id"), id);
  EXPECT_EQ(pushed.at("intervention").at("type"), "pause");
  // The agent gets the pause in its next events answer too, whether or not it listens here.
  const auto answer = feed(id, search_call());
  ASSERT_FALSE(answer.at("interventions").empty()) << answer;
  EXPECT_EQ(answer.at("interventions")[0].at("type"), "pause");
  EXPECT_EQ(next_message().at("type"), "tool_call_start");
  ws->close(beast::websocket::close_code::normal);
}

TEST_F(ExternalSessionsTest, MockSessionsListTheirIssuesToo) {
  const auto id = ok("POST", "/api/v1/sessions", R"({"turns":1})").at("id").get<std::string>();
  const auto listed = ok("GET", path(id, "/issues"));
  EXPECT_TRUE(listed.at("issues").is_array());
  EXPECT_EQ(listed.at("session_id"), id);
  EXPECT_EQ(ok("GET", path("nobody", "/issues")).at("error"), "session not found");
}

TEST(IssueLog, KeepsTheNewestAndCountsTheDropped) {
  harness::IssueLog log(3);
  std::vector<core::DetectedIssue> issues(5);
  for (std::size_t i = 0; i < issues.size(); ++i) issues[i].description = std::to_string(i);
  log.on_issues(std::span(issues).first(2));
  log.on_issues(std::span(issues).subspan(2));
  const auto kept = log.snapshot();
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept.front().description, "2");
  EXPECT_EQ(kept.back().description, "4");
  EXPECT_EQ(log.dropped(), 2U);
}

}  // namespace
}  // namespace brask::server
