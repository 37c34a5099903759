// The audit, analytics, harness, health and meta routes: handlers over a store filled by hand
// (results, usage, issues and events that a mock run does not produce), then every route over
// HTTP so the sanitizer build sees each of them served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/event_json.h"
#include "brask/core/version.h"
#include "brask/server/routes/analytics.h"
#include "brask/server/routes/audit.h"
#include "brask/server/routes/sessions.h"
#include "server/live_server.h"
#include "server/test_support.h"

namespace brask::server {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::SessionState;
using session::SessionStatus;
using test_support::run;
using Route = asio::awaitable<http::Response> (*)(const AppState&, http::Context&);

// Builds a successful harness result in which only the intervention count varies. The report test
// below expects "active" from 3 and "passive" from 0. The analytics test expects
// interventions_total 2, from the two interventions recorded on "b", not the 5 that results of 2
// and 3 would add up to.
harness::HarnessResult result_with(std::uint64_t interventions) {
  return {.agent_id = "agent",
          .observation_count = 4,
          .detection_count = 1,
          .intervention_count = interventions,
          .success = true};
}

// Gives each test a store of its own. Tests put records into it directly and call route handlers
// as plain coroutines, with no HTTP in between, so they can set up states such as usage, issues
// and interventions.
class StoredSessionsTest : public ::testing::Test {
 protected:
  // Stores a record as the session manager would leave it.
  // `fill` is given the record's logs before it is stored, to feed them as a run would.
  template <typename Fill = void (*)(SessionState&)>
  void add(
      const std::string& id, SessionStatus status,
      std::optional<harness::HarnessResult> result = std::nullopt,
      std::vector<core::AgentEvent> events = {}, Fill fill = [](SessionState&) {}) {
    // The task becomes "task " plus the id; the report test expects "task s" and the agent type
    // passed here.
    auto record = SessionState::create(id, "task " + id, "LangGraph", "solo");
    // Status and result are set by hand because no runner ever drives these records.
    record.status = status;
    record.result = std::move(result);
    // Events go into the record's log in vector order, and the audit views must give them back in
    // that same order.
    for (auto& event : events) {
      record.events->record(std::make_shared<const core::AgentEvent>(std::move(event)));
    }
    // Runs after the events are logged and before the record is stored, so whatever it adds to the
    // logs is part of the stored record.
    fill(record);
    // The store is behind an asynchronous lock, so the insert has to run as a coroutine; run
    // drives it to completion before add returns.
    run([&]() -> asio::awaitable<void> {
      auto sessions = co_await state.sessions->lock();
      // emplace leaves an existing entry untouched, so every test gives each record a distinct id.
      sessions->emplace(id, std::move(record));
    }());
  }

  // The handler's answer to a GET with the path id and query given; every answer here is 200.
  std::string call(Route route, const std::string& id = "", const std::string& query = "") {
    http::Request request;
    request.method = "GET";
    request.query = query;
    // The path parameter "id" is always present; routes that take no id get an empty one, which
    // they ignore.
    http::Context context{request, {{"id", id}}};
    const auto response = run(route(state, context));
    // This is EXPECT rather than ASSERT, so the body is still returned and the caller's own checks
    // report as well.
    EXPECT_EQ(response.status, 200U);
    return response.body;
  }

  json call_json(Route route, const std::string& id = "", const std::string& query = "") {
    return json::parse(call(route, id, query));
  }

  // The second member is left null because none of these handlers start or run sessions.
  AppState state{session::new_store(), nullptr};  // these routes run nothing
};

// Entries of a per-session list in id order; the store's own order is not part of the answer.
json by_id(json list) {
  // Compares ids as strings, so in the analytics test "a" < "b" < "c" < "d" and index 1 is always
  // session "b".
  std::sort(list.begin(), list.end(),
            [](const json& a, const json& b) { return a.at("session_id") < b.at("session_id"); });
  return list;
}

// Builds a token-usage event with the given input and output counts, model and time; the two other
// counts stay zero.
core::AgentEvent usage(std::uint64_t input, std::uint64_t output, std::string model,
                       core::Timestamp at) {
  return core::event::TokenUsage{"agent", input, output, 0, 0, std::move(model), at};
}

// Builds a loop issue whose severity the caller chooses. The tests show a Warning costing 4 health
// points and an Error costing 10.
core::DetectedIssue loop_issue(core::Severity severity) {
  core::DetectedIssue issue;
  issue.category = core::category::Loop{"Bash", 6, 5};
  issue.severity = severity;
  return issue;
}

TEST_F(StoredSessionsTest, AnalyticsAnswerFromTheSessionsAccounting) {
  const auto hour = core::Timestamp(std::chrono::seconds(1'700'001'200));  // 22:33:20 UTC
  add("a", SessionStatus::Running);
  // One million input tokens of a "sonnet" model at $3, and 100,000 output tokens at $15 a million.
  add("b", SessionStatus::Completed, result_with(2),
      {usage(1'000'000, 0, "claude-sonnet-4", hour), usage(0, 100'000, "claude-sonnet-4", hour)},
      [](SessionState& record) {
        const std::vector<core::DetectedIssue> found = {loop_issue(core::Severity::Warning)};
        record.issues->on_issues(found);
        const std::vector<core::Intervention> told = {core::intervention::Nudge{"stop", "loop"},
                                                      core::intervention::CircuitBreak{"loop"}};
        record.interventions->on_interventions(1, told);
      });
  add("c", SessionStatus::Completed, result_with(3));
  add("d", SessionStatus::Failed);

  // Only "b" holds usage and interventions, so every token, cost and intervention total below
  // comes from that one session.
  const auto overview = call_json(&routes::analytics::overview);
  EXPECT_EQ(overview.at("total_sessions"), 4);
  EXPECT_EQ(overview.at("completed"), 2);
  EXPECT_EQ(overview.at("running"), 1);
  EXPECT_EQ(overview.at("failed"), 1);
  // 1,000,000 input tokens plus 100,000 output tokens make 1,100,000.
  EXPECT_EQ(overview.at("total_tokens"), 1'100'000);
  // 1,000,000 × $3 per million is 3.0, and 100,000 × $15 per million is 1.5, which makes 4.5.
  EXPECT_DOUBLE_EQ(overview.at("total_cost").get<double>(), 4.5);
  EXPECT_EQ(overview.at("interventions_total"), 2);
  // Three sessions untouched (1.0) and one that lost 4 (a warning) and 10 (a circuit break).
  EXPECT_DOUBLE_EQ(overview.at("avg_health").get<double>(), (3.0 + 0.86) / 4.0);

  // Kinds come out in ascending name order, so CircuitBreak comes before Nudge, each with a count
  // of 1. The whole document is compared.
  EXPECT_EQ(call_json(&routes::analytics::interventions),
            json::parse(R"({"interventions":[{"count":1,"kind":"CircuitBreak"},)"
                        R"({"count":1,"kind":"Nudge"}],"total":2})"));
  const auto health = by_id(call_json(&routes::analytics::health).at("health_trend"));
  ASSERT_EQ(health.size(), 4U);
  // Per session, health is on a 0–100 scale, while the overview above averages it as a fraction.
  // 100 − 4 − 10 = 86 becomes 0.86 there, and the lost points mark b's trend as Degrading.
  EXPECT_EQ(health[1], json({{"overall", 86.0}, {"session_id", "b"}, {"trend", "Degrading"}}));
  EXPECT_EQ(health[0], json({{"overall", 100.0}, {"session_id", "a"}, {"trend", "Stable"}}));

  const auto tokens = by_id(call_json(&routes::analytics::tokens).at("tokens"));
  const auto costs = by_id(call_json(&routes::analytics::costs).at("costs"));
  ASSERT_EQ(tokens.size(), 4U);
  EXPECT_EQ(tokens[1], json({{"input_tokens", 1'000'000},
                             {"output_tokens", 100'000},
                             {"reports_usage", true},
                             {"session_id", "b"},
                             {"status", "completed"},
                             {"tokens", 1'100'000}}));
  // a logged no token-usage event, so it reports none rather than claiming zero usage.
  EXPECT_EQ(tokens[0].at("reports_usage"), false);
  EXPECT_DOUBLE_EQ(costs[1].at("cost").get<double>(), 4.5);
  // Floats stay floats with no usage: 0.0, not 0.
  EXPECT_TRUE(costs[0].at("cost").is_number_float());

  const auto activity = call_json(&routes::analytics::activity);
  EXPECT_EQ(activity.at("issues_by_category"), json({{"loop", 1}}));
  EXPECT_EQ(activity.at("interventions_by_kind"), json({{"CircuitBreak", 1}, {"Nudge", 1}}));
  // The usage hour, beside the hour the sessions were made in (now).
  const auto& hours = activity.at("hours");
  // Usage is bucketed by hour: the 22:33:20 event falls in the 22:00:00 bucket, written with an
  // explicit +00:00 offset.
  const auto usage_hour = std::find_if(hours.begin(), hours.end(), [](const json& h) {
    return h.at("hour") == "2023-11-14T22:00:00+00:00";
  });
  ASSERT_NE(usage_hour, hours.end()) << hours;
  EXPECT_EQ(usage_hour->at("tokens"), 1'100'000);
  // Summing over every bucket keeps the count at 4 even if the creation times fall on both sides
  // of an hour boundary.
  std::uint64_t sessions = 0;
  for (const auto& h : hours) sessions += h.at("sessions").get<std::uint64_t>();
  EXPECT_EQ(sessions, 4U);
}

TEST_F(StoredSessionsTest, AnalyticsOfNoSessionsAnswerFullHealthAndEmptyLists) {
  EXPECT_EQ(call(&routes::analytics::overview),
            R"({"avg_health":1.0,"completed":0,"failed":0,"interventions_total":0,"running":0,)"
            R"("total_cost":0.0,"total_sessions":0,"total_tokens":0})");
  EXPECT_EQ(call(&routes::analytics::activity),
            R"({"hours":[],"interventions_by_kind":{},"issues_by_category":{}})");
  EXPECT_EQ(call(&routes::analytics::interventions), R"({"interventions":[],"total":0})");
}

TEST_F(StoredSessionsTest, SessionsListFiltersPagesAndRefusesValuesThatNameNothing) {
  add("quiet", SessionStatus::Completed);
  add("looped", SessionStatus::Running, std::nullopt, {}, [](SessionState& record) {
    const std::vector<core::DetectedIssue> found = {loop_issue(core::Severity::Error)};
    record.issues->on_issues(found);
  });
  add("failed", SessionStatus::Failed);
  // Sorts the returned ids so the assertions do not depend on the order the list route gives.
  const auto ids = [this](const std::string& query) {
    std::vector<std::string> out;
    const auto answer = call_json(&routes::sessions::list, "", query);
    for (const auto& s : answer.at("sessions")) out.push_back(s.at("id"));
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids("has_issues=true"), Ids{"looped"});
  // "0" is accepted as false, and status is applied as well, so only the completed session with no
  // issues is left.
  EXPECT_EQ(ids("has_issues=0&status=completed"), Ids{"quiet"});
  EXPECT_EQ(ids("q=LOOP"), Ids{"looped"});  // the id or the task, in any case
  // None of the records made by add match this source, so the answer is empty rather than refused.
  EXPECT_EQ(ids("source=external"), Ids{});
  // All three records share the agent type, so 3 match; skipping 1 and taking at most 2 leaves 2.
  EXPECT_EQ(ids("agent=LangGraph&limit=2&offset=1").size(), 2U);

  const auto page = call_json(&routes::sessions::list, "", "limit=1&offset=2");
  // total counts every match before paging (3), while the page holds only what remains after
  // offset 2 with limit 1.
  EXPECT_EQ(page.at("total"), 3);
  EXPECT_EQ(page.at("sessions").size(), 1U);
  const auto looped = call_json(&routes::sessions::list, "", "has_issues=1").at("sessions").at(0);
  EXPECT_EQ(looped.at("counts").at("issues"), 1);
  // One Error issue costs 10 points: 100 − 10 = 90.
  EXPECT_DOUBLE_EQ(looped.at("health_score").at("overall").get<double>(), 90.0);

  // The values here name no status or source, are not booleans, are not a number, are negative, or
  // repeat a key. Each one must be refused rather than ignored.
  for (const char* query :
       {"status=asleep", "source=cloud", "has_issues=yes", "limit=x", "offset=-1", "q=a&q=b"}) {
    http::Request request;
    request.method = "GET";
    request.query = query;
    http::Context context{request, {}};
    EXPECT_EQ(run(routes::sessions::list(state, context)).status, 400U) << query;
  }
}

TEST_F(StoredSessionsTest, AuditViewsShowRecordedEventsInOrderWithSortedMembers) {
  const auto when = core::Timestamp(std::chrono::seconds(1'700'000'000));
  const core::AgentEvent started = core::event::Started{"agent", "fix it", when};
  // Structured content that is neither an object nor null has no JSON form.
  const core::AgentEvent odd = core::event::MessageSent{
      "agent", {"peer"}, core::StructuredContent{json::array({1, 2})}, when};
  add("s", SessionStatus::Completed, result_with(3), {started, odd});
  add("quiet", SessionStatus::Completed, result_with(0));
  add("new", SessionStatus::Pending);

  // The filters are echoed back percent-decoded ("a%20b" becomes "a b") but do not narrow the
  // events. Both events come back even though neither matches the type given.
  const auto audit_text = call(&routes::audit::get_audit, "s", "type=tool_call_start&who=a%20b");
  // Written as a value tree: members in ascending key order, not the stream form's "type" first.
  const auto started_value = core::event_to_json_value(started);
  ASSERT_TRUE(started_value);
  // A raw substring search, because parsing would hide member order; the value tree's dump has its
  // keys in ascending order.
  EXPECT_NE(audit_text.find(started_value->dump()), std::string::npos) << audit_text;
  const auto audit = json::parse(audit_text);
  // The array-content message has no JSON form and appears as an empty object, yet it still counts
  // toward the count of 2.
  EXPECT_EQ(audit, json({{"session_id", "s"},
                         {"count", 2},
                         {"events", {*started_value, json::object()}},
                         {"filters", {{"type", "tool_call_start"}, {"who", "a b"}}}}));
  // With no query, filters is an empty object rather than being left out.
  EXPECT_EQ(call_json(&routes::audit::get_audit, "quiet").at("filters"), json::object());

  EXPECT_EQ(
      call_json(&routes::audit::replay, "s"),
      json({{"session_id", "s"}, {"timeline", audit.at("events")}, {"bookmarks", json::array()}}));

  const auto report = call_json(&routes::audit::get_report, "s");
  EXPECT_EQ(report, json({{"session_id", "s"},
                          {"task", "task s"},
                          {"agent_type", "LangGraph"},
                          {"status", "completed"},
                          {"events_count", 2},
                          {"result", result_with(3).to_json()},
                          {"harness_effectiveness", "active"}}));
  // 0 interventions make the report "passive", against "active" for s with 3.
  EXPECT_EQ(call_json(&routes::audit::get_report, "quiet").at("harness_effectiveness"), "passive");
  // A pending record with no result reports a null result and counts as passive.
  const auto unfinished = call_json(&routes::audit::get_report, "new");
  EXPECT_EQ(unfinished.at("result"), nullptr);
  EXPECT_EQ(unfinished.at("harness_effectiveness"), "passive");

  // Export answers with the number of events rather than the events themselves, and format
  // defaults to "json" when no query is given.
  EXPECT_EQ(call_json(&routes::audit::export_audit, "s", "format=csv"),
            json({{"session_id", "s"}, {"format", "csv"}, {"events", 2}, {"exported", true}}));
  EXPECT_EQ(call_json(&routes::audit::export_audit, "s").at("format"), "json");
}

// Every case still answers 200, because call checks that. get_audit and export_audit answer with
// empty content, while report and replay answer with only the error.
TEST_F(StoredSessionsTest, AuditOfAnUnknownSessionSaysSo) {
  const json not_found = {{"error", "session not found"}};
  const struct {
    Route route;
    json expected;
  } cases[] = {
      {&routes::audit::get_audit,
       {{"session_id", "nope"}, {"events", json::array()}, {"error", "session not found"}}},
      {&routes::audit::get_report, not_found},
      {&routes::audit::replay, not_found},
      {&routes::audit::export_audit,
       {{"session_id", "nope"}, {"format", "json"}, {"events", 0}, {"exported", true}}},
  };
  for (const auto& [route, expected] : cases) EXPECT_EQ(call_json(route, "nope"), expected);
}

class ReadRoutesServerTest : public test_support::LiveServerTest {
 protected:
  // body_of parses the body of the raw HTTP answer as JSON.
  json get(const std::string& target) { return body_of(exchange("GET", target)); }
};

TEST_F(ReadRoutesServerTest, EveryRouteAnswersOverHttp) {
  // A one-turn run is started on the live server so that the session and analytics routes have a
  // finished session to report.
  const auto id = body_of(exchange("POST", "/api/v1/sessions", R"({"turns":1})")).at("id");
  const auto session = "/api/v1/sessions/" + id.get<std::string>();
  // Polls at most 500 times at 20 ms, about 10 seconds, before failing.
  for (int tries = 0; get(session).at("status") != "completed"; ++tries) {
    ASSERT_LT(tries, 500) << "the run did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Each route with one member (or, with a leading "/", a JSON pointer) that shows it was the right
  // handler that answered.
  const struct {
    const char* method;
    std::string target;
    const char* body;
    const char* member;
    json value;
  } cases[] = {
      {"GET", "/api/v1/health/readiness", "", "ready", true},
      {"GET", session + "/audit?type=x", "", "filters", {{"type", "x"}}},
      {"GET", session + "/audit/report", "", "status", "completed"},
      {"GET", session + "/audit/export", "", "exported", true},
      {"GET", session + "/audit/replay", "", "bookmarks", json::array()},
      {"GET", "/api/v1/harness", "", "version", core::version()},
      {"PUT", "/api/v1/harness", R"({"depth":2})", "config", {{"depth", 2}}},
      {"GET", "/api/v1/harness/versions", "", "current", core::version()},
      {"GET", "/api/v1/harness/detectors/efficacy", "", "detectors", json::array()},
      {"GET", "/api/v1/harness/strategies/efficacy", "", "strategies", json::array()},
      {"GET", "/api/v1/analytics/overview", "", "completed", 1},
      {"GET", "/api/v1/analytics/tokens", "", "/tokens/0/session_id", id},
      {"GET", "/api/v1/analytics/costs", "", "/costs/0/session_id", id},
      {"GET", "/api/v1/analytics/interventions", "", "/interventions", json::array()},
      {"GET", "/api/v1/analytics/health", "", "/health_trend/0/session_id", id},
      {"GET", "/api/v1/analytics/activity", "", "/hours/0/sessions", 1},
      {"POST", "/api/v1/meta/improve", "{}", "status", "not_enough_data"},
      {"GET", "/api/v1/meta/weaknesses", "", "weaknesses", json::array()},
      {"GET", "/api/v1/meta/edits", "", "edits", json::array()},
      {"POST", "/api/v1/meta/edits/e%201/accept", "", "accepted", "e 1"},
      {"POST", "/api/v1/meta/edits/e2/reject", "", "rejected", "e2"},
      {"GET", "/api/v1/meta/ab-tests", "", "ab_tests", json::array()},
  };
  // A member starting with "/" is read as a JSON pointer into nested lists, such as the first
  // session's id; any other member is a top-level key.
  for (const auto& [method, target, body, member, value] : cases) {
    const auto answer = exchange(method, target, body);
    ASSERT_EQ(status_of(answer), 200U) << method << " " << target << "\n" << answer;
    const auto answered = body_of(answer);
    // got refers into answered, which stays alive until the comparison below is done.
    const auto& got = member[0] == '/' ? answered.at(json::json_pointer(member))
                                       : answered.at(std::string(member));
    EXPECT_EQ(got, value) << method << " " << target;
  }
  // A body that is not JSON is refused before the handler runs.
  EXPECT_EQ(status_of(exchange("PUT", "/api/v1/harness", "{oops")), 400U);
  // The body is valid JSON but is sent as text/plain, so it is refused with 415 before any parsing
  // happens.
  EXPECT_EQ(status_of(exchange("POST", "/api/v1/meta/improve", "{}", "text/plain")), 415U);
}

TEST_F(ReadRoutesServerTest, HealthCountsEveryConcurrentRequestOnceAndStatusCountsNone) {
  // Other tests of this binary may have asked first when run in one process: count from there.
  const auto before = get("/api/v1/status").at("requests").get<std::uint64_t>();
  // Asking for status twice gives the same count, so status requests are not counted.
  EXPECT_EQ(get("/api/v1/status").at("requests"), before);

  // 6 threads × 10 requests makes 60 health requests.
  constexpr int kThreads = 6;
  constexpr int kRequestsEach = 10;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each exchange has a socket of its own; the client's io_context is safe to share.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        seen[t].push_back(get("/api/v1/health").at("requests").get<std::uint64_t>());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::uint64_t> all;
  for (const auto& some : seen) all.insert(all.end(), some.begin(), some.end());
  // Once sorted, the counts must be exactly before+1 through before+60. A count seen twice or
  // skipped would mean a request was counted twice or lost under concurrency.
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected(kThreads * kRequestsEach);
  std::iota(expected.begin(), expected.end(), before + 1);
  EXPECT_EQ(all, expected);

  const auto status = get("/api/v1/status");
  // Status afterwards shows before + 60, so only the health requests were counted.
  EXPECT_EQ(status.at("requests"), before + expected.size());
  EXPECT_EQ(status.at("version"), std::string(core::version()));
  EXPECT_EQ(get("/api/v1/health").at("status"), "ok");
}

}  // namespace
}  // namespace brask::server
