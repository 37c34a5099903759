// The session store's cap through a real server kept to two sessions: finished sessions make
// room, the oldest first, then live sessions fed from outside, the one fed least recently first;
// live runs of the built-in agent never do, and a new session that finds no room but theirs is
// refused whichever way it comes (the built-in agent, an external agent, a hook session's first
// call).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;

constexpr std::string_view kHookRoute = "/api/v1/hooks/claude-code";

ServerOptions two_sessions() {
  ServerOptions options;
  options.max_sessions = 2;
  return options;
}

class SessionCapTest : public ::testing::Test {
 protected:
  std::string external() {
    const auto answer = live.exchange("POST", "/api/v1/sessions", R"({"source": "external"})");
    EXPECT_EQ(live.status_of(answer), 200U) << answer;
    return live.body_of(answer).value("id", "");
  }
  static std::string hook_start(const std::string& id) {
    return json{{"session_id", id},
                {"hook_event_name", "SessionStart"},
                {"cwd", std::filesystem::current_path().string()}}
        .dump();
  }
  std::string path(const std::string& id) { return "/api/v1/sessions/" + id; }
  bool kept(const std::string& id) { return !live.get_json(path(id)).contains("error"); }
  json store() { return live.get_json("/api/v1/status").at("sessions"); }

  test_support::LiveServer live{two_sessions()};
};

TEST_F(SessionCapTest, FinishedSessionsMakeRoomOldestFirst) {
  const auto first = live.create({{"turns", 0}}).at("id").get<std::string>();
  EXPECT_EQ(live.wait_finished(first).at("status"), "completed");
  const auto second = external();
  EXPECT_EQ(live.body_of(live.exchange("POST", path(second) + "/complete")).at("status"),
            "completed");
  EXPECT_EQ(store(), (json{{"kept", 2}, {"limit", 2}, {"evicted", 0}}));

  // Both kept sessions have finished: the one created first goes.
  const auto third = external();
  EXPECT_FALSE(kept(first));
  EXPECT_TRUE(kept(second));
  EXPECT_TRUE(kept(third));
  EXPECT_EQ(store(), (json{{"kept", 2}, {"limit", 2}, {"evicted", 1}}));

  // The third is live, so the second goes next, for a session of the built-in agent too.
  const auto answer = live.exchange("POST", "/api/v1/sessions", R"({"turns": 0})");
  ASSERT_EQ(live.status_of(answer), 200U) << answer;
  const auto fourth = live.body_of(answer).at("id").get<std::string>();
  EXPECT_FALSE(kept(second));
  EXPECT_TRUE(kept(third));
  EXPECT_TRUE(kept(fourth));
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 2);
  EXPECT_EQ(store().at("evicted"), 2);
}

TEST_F(SessionCapTest, AStoreFullOfLiveRunsOfTheBuiltInAgentRefusesEveryWayIn) {
  const auto slow = json{{"turns", 1000}, {"event_interval_ms", 100}};
  const auto first = live.create(slow).at("id").get<std::string>();
  const auto second = live.create(slow).at("id").get<std::string>();
  ASSERT_TRUE(kept(first) && kept(second));

  struct Way {
    std::string target;
    std::string body;
  };
  const std::vector<Way> ways = {
      {"/api/v1/sessions", "{}"},
      {"/api/v1/sessions", R"({"source": "external"})"},
      {std::string(kHookRoute), hook_start("hook-2")},
  };
  for (const auto& way : ways) {
    const auto answer = live.exchange("POST", way.target, way.body);
    EXPECT_EQ(live.status_of(answer), 429U) << way.body << "\n" << answer;
    const auto error = live.body_of(answer).value("error", "");
    EXPECT_TRUE(error.contains("at most 2 sessions")) << error;
  }
  EXPECT_FALSE(kept("hook-2"));
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 2);
  EXPECT_EQ(store(), (json{{"kept", 2}, {"limit", 2}, {"evicted", 0}}));

  // Once one has gone, the next new session takes its place.
  live.exchange("DELETE", path(first));
  const auto answer = live.exchange("POST", std::string(kHookRoute), hook_start("hook-2"));
  EXPECT_EQ(live.status_of(answer), 200U) << answer;
  EXPECT_TRUE(kept("hook-2"));
  EXPECT_TRUE(kept(second));
  live.exchange("DELETE", path(second));
}

// Sessions fed from outside hold no room once their agent stops reporting: a full store lets go
// of the one fed least recently, so that a new hook session is answered rather than refused. Its
// agent, if it comes back, hears that the session is gone (404), and a hook session starts anew.
TEST_F(SessionCapTest, LiveSessionsFedFromOutsideMakeRoomTheLeastRecentlyFedFirst) {
  const auto running = external();
  ASSERT_EQ(live.status_of(live.exchange("POST", std::string(kHookRoute), hook_start("hook-1"))),
            200U);
  // A hook session already kept is no new session: its calls go on as before.
  ASSERT_EQ(live.status_of(live.exchange("POST", std::string(kHookRoute), hook_start("hook-1"))),
            200U);
  const auto thinking = json{{"type", "thinking_start"}}.dump();
  ASSERT_EQ(live.status_of(live.exchange("POST", path(running) + "/events", thinking)), 200U);

  // hook-1 was fed least recently.
  auto answer = live.exchange("POST", std::string(kHookRoute), hook_start("hook-2"));
  EXPECT_EQ(live.status_of(answer), 200U) << answer;
  EXPECT_FALSE(kept("hook-1"));
  EXPECT_TRUE(kept(running));
  EXPECT_TRUE(kept("hook-2"));
  EXPECT_EQ(store(), (json{{"kept", 2}, {"limit", 2}, {"evicted", 1}}));

  // The assistant of hook-1 comes back: a new session, and now the other external one goes.
  answer = live.exchange("POST", std::string(kHookRoute), hook_start("hook-1"));
  EXPECT_EQ(live.status_of(answer), 200U) << answer;
  EXPECT_TRUE(kept("hook-1"));
  EXPECT_FALSE(kept(running));
  EXPECT_EQ(live.status_of(live.exchange("POST", path(running) + "/events", thinking)), 404U);
  EXPECT_EQ(store().at("evicted"), 2);
}

}  // namespace
}  // namespace brask::server
