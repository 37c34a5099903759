// A session's records read back over HTTP against a real server: its recorded events and issues
// (all, or the newest few), the interventions it was given (chosen by its cycles or sent through
// the API) and, for a coding-assistant hook session, the decisions its hook calls were answered
// with; unknown sessions and unreadable limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/harness/session_logs.h"
#include "brask/server/session/event_texts.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;

std::string path(const std::string& id, const std::string& tail) {
  return "/api/v1/sessions/" + id + tail;
}

// The last `count` elements of a JSON array.
json last(const json& list, std::size_t count) {
  return json(std::vector<json>(list.end() - static_cast<std::ptrdiff_t>(count), list.end()));
}

class SessionRecordsTest : public test_support::LiveServerTest {
 protected:
  std::string external() {
    return ok("POST", "/api/v1/sessions", R"({"source":"external"})").at("id").get<std::string>();
  }
  // One identical search call and its empty answer; what the cycles chose comes back.
  json search(const std::string& id) {
    const json call = json::array(
        {{{"type", "tool_call_start"}, {"tool", "search"}, {"args", {{"q", "x"}}}},
         {{"type", "tool_call_end"}, {"tool", "search"}, {"result", {{"content", "none"}}}}});
    return ok("POST", path(id, "/events"), call.dump()).at("interventions");
  }
  json hook(const json& input) { return ok("POST", "/api/v1/hooks/claude-code", input.dump()); }
};

TEST_F(SessionRecordsTest, RecordedEventsAllOrTheNewestWithTheirCounts) {
  const auto id = ok("POST", "/api/v1/sessions", R"({"turns":3})").at("id").get<std::string>();
  const auto detail = live.wait_finished(id);
  const auto all = ok("GET", path(id, "/events"));
  EXPECT_EQ(all.at("session_id"), id);
  EXPECT_EQ(all.at("event_count"), detail.at("event_count"));
  EXPECT_EQ(all.at("dropped_event_count"), 0);
  const auto& events = all.at("events");
  ASSERT_EQ(events.size(), all.at("event_count").get<std::size_t>());
  EXPECT_EQ(events.front().at("type"), "started");
  EXPECT_EQ(events.back().at("type"), "completed");
  // The same values as the audit trail, which lists every event, each written in its stream
  // form: the form a live subscriber gets, so that a client can tell the two apart or alike.
  EXPECT_EQ(events, ok("GET", path(id, "/audit")).at("events"));
  const auto raw = text_of(exchange("GET", path(id, "/events")));
  EXPECT_TRUE(raw.starts_with(R"({"dropped_event_count":0,"event_count":)")) << raw;
  EXPECT_NE(raw.find(R"("events":[{"type":"started","agent_id":)"), std::string::npos) << raw;

  for (const std::size_t limit : {0UL, 1UL, 4UL, events.size(), events.size() + 5}) {
    const auto newest = ok("GET", path(id, "/events?limit=" + std::to_string(limit)));
    EXPECT_EQ(newest.at("events"), last(events, std::min(limit, events.size()))) << limit;
    EXPECT_EQ(newest.at("event_count"), events.size()) << limit;
  }
  // A count past what the server can hold reads as "all of them".
  EXPECT_EQ(ok("GET", path(id, "/events?limit=99999999999999999999999")).at("events"), events);
}

// Events are numbered from 1 over the session's life: `after` gives those after a number, up to
// `limit`, and `next_after` is the number to ask after next time. Pages put together are the
// whole record, also once older events were let go.
TEST_F(SessionRecordsTest, RecordedEventsComeInPagesAfterANumber) {
  const auto id = ok("POST", "/api/v1/sessions", R"({"turns":3})").at("id").get<std::string>();
  live.wait_finished(id);
  const auto all = ok("GET", path(id, "/events"));
  const auto total = all.at("event_count").get<std::uint64_t>();
  EXPECT_EQ(all.at("next_after"), total);
  json paged = json::array();
  std::uint64_t after = 0;
  for (int page = 0; page < 10 && after < total; ++page) {
    const auto answer = ok("GET", path(id, "/events?limit=4&after=" + std::to_string(after)));
    ASSERT_LE(answer.at("events").size(), 4U);
    for (const auto& event : answer.at("events")) paged.push_back(event);
    EXPECT_EQ(answer.at("next_after"), after + answer.at("events").size());
    after = answer.at("next_after").get<std::uint64_t>();
  }
  EXPECT_EQ(paged, all.at("events"));
  const auto past_the_end = ok("GET", path(id, "/events?after=" + std::to_string(total + 7)));
  EXPECT_TRUE(past_the_end.at("events").empty());
  EXPECT_EQ(past_the_end.at("next_after"), total);
  EXPECT_EQ(ok("GET", path(id, "/events?limit=2")).at("next_after"), total);  // the newest two
}

TEST_F(SessionRecordsTest, UnknownSessionsAndUnreadableLimitsAreRefused) {
  const auto id = external();
  for (const std::string tail : {"/events", "/interventions"}) {
    const auto missing = exchange("GET", path("nobody", tail));
    EXPECT_EQ(status_of(missing), 404U) << tail << "\n" << missing;
    EXPECT_EQ(body_of(missing), (json{{"error", "session not found"}, {"session_id", "nobody"}}));
  }
  const std::pair<std::string, std::string> bad[] = {
      {"limit=x", "expected a non-negative integer, found \"x\""},
      {"limit=-1", "found \"-1\""},
      {"limit=1.5", "found \"1.5\""},
      {"limit=", "found \"\""},
      {"limit=%2B3", "found \"+3\""},
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"after=x", "field `after`: expected a non-negative integer"},
  };
  for (const std::string tail : {"/events", "/interventions", "/issues"}) {
    for (const auto& [query, said] : bad) {
      if (query.starts_with("after") && tail != "/events") continue;  // read by the events alone
      const auto answer = exchange("GET", path(id, tail + "?" + query));
      EXPECT_EQ(status_of(answer), 400U) << tail << "?" << query << "\n" << answer;
      EXPECT_NE(text_of(answer).find(said), std::string::npos) << tail << "?" << query << answer;
    }
  }
}

TEST_F(SessionRecordsTest, AnExternalSessionListsWhatItsCyclesChoseAndWhatTheApiSent) {
  const auto id = external();
  json chosen = json::array();
  for (int call = 0; call < 6; ++call) {
    for (const auto& intervention : search(id)) chosen.push_back(intervention);
  }
  ASSERT_FALSE(chosen.empty());
  ok("POST", path(id, "/pause"));

  const auto listed = ok("GET", path(id, "/interventions"));
  const auto& entries = listed.at("interventions");
  ASSERT_EQ(entries.size(), chosen.size() + 1) << listed;
  std::uint64_t previous_cycle = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // The answers add their advice to each intervention; the record is the intervention.
    auto answered = chosen[i];
    answered.erase("advice");
    EXPECT_EQ(entries[i].at("intervention"), answered) << i;
    EXPECT_EQ(entries[i].at("source"), "cycle");
    const auto cycle = entries[i].at("cycle").get<std::uint64_t>();
    EXPECT_GE(cycle, std::max<std::uint64_t>(previous_cycle, 1)) << i;
    previous_cycle = cycle;
    EXPECT_FALSE(entries[i].at("message").get<std::string>().empty()) << entries[i];
  }
  EXPECT_EQ(entries.back().at("intervention").at("type"), "pause");
  EXPECT_EQ(entries.back().at("source"), "api");
  EXPECT_TRUE(entries.back().at("cycle").is_null());
  EXPECT_EQ(listed.at("intervention_count"), chosen.size() + 1);
  EXPECT_EQ(listed.at("dropped_intervention_count"), 0);
  EXPECT_EQ(listed.at("decisions"), json::array());  // no hook session

  const auto newest = ok("GET", path(id, "/interventions?limit=2"));
  EXPECT_EQ(newest.at("interventions"), last(entries, 2));
  EXPECT_EQ(newest.at("intervention_count"), chosen.size() + 1);

  // The issues as the newest few, too (the loop is reported once).
  const auto issues = ok("GET", path(id, "/issues")).at("issues");
  ASSERT_FALSE(issues.empty());
  for (const std::size_t limit : {0UL, 1UL, issues.size() + 1}) {
    const auto tail = ok("GET", path(id, "/issues?limit=" + std::to_string(limit)));
    EXPECT_EQ(tail.at("issues"), last(issues, std::min(limit, issues.size()))) << limit;
    EXPECT_EQ(tail.at("issue_count"), issues.size()) << limit;
  }
}

TEST_F(SessionRecordsTest, AMockSessionListsAPauseSentToIt) {
  const auto id = ok("POST", "/api/v1/sessions", R"({"turns":1000,"event_interval_ms":20})")
                      .at("id")
                      .get<std::string>();
  EXPECT_EQ(ok("GET", path(id, "/interventions")).at("interventions"), json::array());
  EXPECT_EQ(ok("POST", path(id, "/pause")).at("status"), "ok");
  const auto entries = ok("GET", path(id, "/interventions")).at("interventions");
  ASSERT_EQ(entries.size(), 1U) << entries;
  EXPECT_EQ(entries[0].at("intervention").at("type"), "pause");
  EXPECT_EQ(entries[0].at("message"), "user requested pause");
  EXPECT_EQ(entries[0].at("source"), "api");
  ok("DELETE", path(id, ""));
}

TEST_F(SessionRecordsTest, AHookSessionListsTheDecisionsItsCallsWereAnswered) {
  const std::string id = "looping-hook-session";
  json pre = {{"session_id", id},
              {"cwd", std::filesystem::current_path().string()},
              {"hook_event_name", "PreToolUse"},
              {"tool_name", "Bash"},
              {"tool_input", {{"command", "pytest -q"}}}};
  json post = pre;
  post["hook_event_name"] = "PostToolUse";
  post["tool_response"] = {{"stdout", "no tests ran"}};
  // Answers that said something, in order: the advice after a call, then the refused call.
  std::vector<json> said;
  for (int call = 0; call < 8 && said.size() < 2; ++call) {
    for (const auto* input : {&pre, &post}) {
      const auto answer = hook(*input);
      if (answer != json::object()) said.push_back(answer);
      if (said.size() == 2) break;  // the call was refused: it does not run
    }
  }
  ASSERT_EQ(said.size(), 2U);
  const auto listed = ok("GET", path(id, "/interventions"));
  const auto& decisions = listed.at("decisions");
  ASSERT_EQ(decisions.size(), 2U) << listed;
  EXPECT_EQ(decisions[0].at("decision"), "block");
  EXPECT_EQ(decisions[0].at("hook_event_name"), "PostToolUse");
  EXPECT_EQ(decisions[0].at("tool_name"), "Bash");
  EXPECT_EQ(decisions[0].at("reason"), said[0].at("reason"));
  EXPECT_EQ(decisions[1].at("decision"), "deny");
  EXPECT_EQ(decisions[1].at("hook_event_name"), "PreToolUse");
  EXPECT_EQ(decisions[1].at("reason"),
            said[1].at("hookSpecificOutput").at("permissionDecisionReason"));
  EXPECT_EQ(listed.at("decision_count"), 2);
  // What the cycles chose is there too: the advice the first decision passed on.
  EXPECT_FALSE(listed.at("interventions").empty());
  // The events the calls stood for, newest last.
  const auto events = ok("GET", path(id, "/events?limit=1")).at("events");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].at("type"), "tool_call_start");
}

// The body of a chunked answer, put together.
std::string dechunked(std::string_view body) {
  std::string out;
  for (;;) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return out;
    const auto size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(line_end + 2, size));
    body.remove_prefix(line_end + 2 + size + 2);
  }
}

// Every text an event carries is cut to the limit and counted, wherever it sits: plain fields,
// JSON arguments at any depth, message contents. An event without long texts is left as it is.
TEST(EventTexts, EveryTextOfAnEventIsCutAndCounted) {
  namespace e = core::event;
  const std::string lng(20, 'x');
  const std::string cut = std::string(8, 'x') + "... (cut, 20 bytes in all)";
  const auto at = core::utc_now();
  struct Case {
    core::AgentEvent event;
    std::size_t count;
    core::AgentEvent expected;
  };
  const Case cases[] = {
      {e::Started{lng, lng, at}, 2, e::Started{cut, cut, at}},
      {e::ToolCallStart{"a", "t", json{{"k", {lng, {{"deep", lng}}}}}, at}, 2,
       e::ToolCallStart{"a", "t", json{{"k", {cut, {{"deep", cut}}}}}, at}},
      {e::ToolCallEnd{"a", "t", {lng, false, 1, 2}, at}, 1,
       e::ToolCallEnd{"a", "t", {cut, false, 1, 2}, at}},
      {e::MessageSent{"a", {"b", lng}, core::ToolCallContent{lng, json::array({lng})}, at}, 3,
       e::MessageSent{"a", {"b", cut}, core::ToolCallContent{cut, json::array({cut})}, at}},
      // Keys are left whole: a key is a name, not a text.
      {e::MessageReceived{"a", lng, core::StructuredContent{json{{lng, lng}}}, at}, 2,
       e::MessageReceived{"a", cut, core::StructuredContent{json{{lng, cut}}}, at}},
      {e::StateTransition{"a", "x", "y", lng, at}, 1, e::StateTransition{"a", "x", "y", cut, at}},
      {e::ThinkingStart{"short", at}, 0, e::ThinkingStart{"short", at}},
  };
  for (const auto& c : cases) {
    auto event = c.event;
    EXPECT_EQ(session::cut_long_texts(event, 8), c.count) << event.tag();
    EXPECT_EQ(event, c.expected) << event.tag();
  }
}

// A session's record keeps within its byte budget (the oldest events go first) and each text it
// is fed within the text limit, cut with its whole size said; the session says how many of each.
// An answer of many megabytes of events is streamed, not written whole first.
TEST(SessionRecordLimits, TextsAreCutTheBudgetKeptAndLargePagesStreamed) {
  ServerOptions options;
  options.records = {.max_event_bytes = 2 << 20, .max_text_bytes = 100'000};
  test_support::LiveServer live(options);
  const auto id =
      live.body_of(live.exchange("POST", "/api/v1/sessions", R"({"source":"external"})"))
          .at("id")
          .get<std::string>();
  const auto feed = [&](const json& events) {
    const auto answer = live.exchange("POST", path(id, "/events"), events.dump());
    EXPECT_EQ(live.status_of(answer), 200U) << answer.substr(0, 300);
  };
  feed({{"type", "output_complete"}, {"content", std::string(300'000, 'x')}});
  const auto cut = live.get_json(path(id, "/events?limit=1")).at("events").at(0).at("content");
  EXPECT_EQ(cut, std::string(100'000, 'x') + "... (cut, 300000 bytes in all)");
  EXPECT_EQ(live.get_json(path(id, "")).at("cut_text_count"), 1);

  // 40 events of 90 KB: 3.6 MB fed, at most 2 MiB kept.
  for (int request = 0; request < 4; ++request) {
    json events = json::array();
    for (int i = 0; i < 10; ++i) {
      events.push_back({{"type", "thinking_delta"}, {"text", std::string(90'000, 'a' + i)}});
    }
    feed(events);
  }
  const auto detail = live.get_json(path(id, ""));
  EXPECT_LE(detail.at("event_bytes").get<std::size_t>(), std::size_t{2} << 20) << detail;
  EXPECT_GT(detail.at("event_bytes").get<std::size_t>(), std::size_t{1} << 20) << detail;
  EXPECT_GT(detail.at("dropped_event_count").get<int>(), 15) << detail;
  EXPECT_EQ(detail.at("cut_text_count"), 1);

  const auto answer = live.exchange("GET", path(id, "/events"));
  EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer.substr(0, 300);
  const auto page = json::parse(dechunked(live.text_of(answer)));
  EXPECT_EQ(page.at("events").size(), detail.at("event_count").get<std::size_t>());
  EXPECT_EQ(page.at("dropped_event_count"), detail.at("dropped_event_count"));
  EXPECT_EQ(page.at("events").back().at("text"), std::string(90'000, 'a' + 9));
  EXPECT_EQ(page.at("next_after"), 42);  // `started`, the cut event and 40 more
}

TEST(InterventionLog, KeepsTheNewestOfEachListAndCountsTheDropped) {
  harness::InterventionLog log(3);
  std::vector<core::Intervention> nudges;
  for (int i = 0; i < 4; ++i) {
    nudges.emplace_back(core::intervention::Nudge{std::to_string(i), "r"});
  }
  log.on_interventions(7, nudges);
  log.add_sent(core::intervention::Resume{});
  for (int i = 0; i < 2; ++i)
    log.add_decision({"PreToolUse", "Bash", "deny", std::to_string(i), {}});

  const auto all = log.interventions();
  EXPECT_EQ(all.kept, 3U);
  EXPECT_EQ(all.dropped, 2U);
  ASSERT_EQ(all.items.size(), 3U);
  EXPECT_EQ(all.items[0].intervention, nudges[2]);
  EXPECT_EQ(all.items[0].cycle, 7U);
  EXPECT_EQ(all.items[2].intervention, core::Intervention(core::intervention::Resume{}));
  EXPECT_EQ(all.items[2].cycle, std::nullopt);

  const auto newest = log.interventions(1);
  ASSERT_EQ(newest.items.size(), 1U);
  EXPECT_EQ(newest.kept, 3U);
  EXPECT_EQ(newest.items[0].intervention, all.items[2].intervention);

  const auto decisions = log.decisions();
  EXPECT_EQ(decisions.dropped, 0U);
  ASSERT_EQ(decisions.items.size(), 2U);
  EXPECT_EQ(decisions.items[1].reason, "1");
  EXPECT_TRUE(log.decisions(0).items.empty());
}

}  // namespace
}  // namespace brask::server
