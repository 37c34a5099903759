// Every route of the table and every answer path of the HTTP layer, driven through a real server,
// so that the sanitizer build runs each of them (g++ 12 has miscompiled coroutine code here
// before). A route added to the table without a case below fails the first test.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "brask/server/app.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;
using test_support::LiveServer;
namespace asio = test_support::asio;
namespace beast = test_support::beast;

struct RouteCase {
  std::string target;  // {id} stands for a live session's id, {gone} for a session to delete
  std::string body;
  std::string answer_holds;
};

// Keyed by "METHOD pattern" as the router lists its routes.
const std::map<std::string, RouteCase>& route_cases() {
  static const std::map<std::string, RouteCase> cases = {
      {"GET /api/v1/sessions", {"/api/v1/sessions", "", R"("total":)"}},
      {"POST /api/v1/sessions", {"/api/v1/sessions", R"({"turns": 1})", R"("status":"running")"}},
      {"GET /api/v1/sessions/{id}", {"/api/v1/sessions/{id}", "", R"("event_count":)"}},
      {"DELETE /api/v1/sessions/{id}", {"/api/v1/sessions/{gone}", "", R"({"deleted":")"}},
      // An unknown session's stream ends at once: the head, then the last chunk.
      {"GET /api/v1/sessions/{id}/stream",
       {"/api/v1/sessions/nope/stream", "", "\r\n\r\n0\r\n\r\n"}},
      {"GET /api/v1/sessions/{id}/checkpoints",
       {"/api/v1/sessions/{id}/checkpoints", "", "Checkpoints not yet persisted"}},
      {"POST /api/v1/sessions/{id}/pause", {"/api/v1/sessions/{id}/pause", "", R"("paused":")"}},
      {"POST /api/v1/sessions/{id}/resume", {"/api/v1/sessions/{id}/resume", "", R"("resumed":")"}},
      // Without an upgrade: the client error; the protocol itself has a test of its own below.
      {"GET /ws", {"/ws", "", "did not include 'upgrade'"}},
      {"GET /style.css", {"/style.css", "", "text/css"}},
      {"GET /app.js", {"/app.js", "", "application/javascript"}},
      {"GET /", {"/", "", "<title>Brask Dashboard</title>"}},
  };
  return cases;
}

std::string fill(std::string target, const std::string& name, const std::string& value) {
  const auto at = target.find(name);
  if (at != std::string::npos) target.replace(at, name.size(), value);
  return target;
}

TEST(Routes, EveryRouteOfTheTableAnswers) {
  LiveServer live;
  const auto id = live.create({{"turns", 2}}).at("id").get<std::string>();
  live.wait_finished(id);
  auto runs = std::make_shared<session::Runner>(session::RunLimits{1, 1});
  const auto table = create_app(session::new_store(), runs)->routes();
  ASSERT_FALSE(table.empty());
  for (const auto& [method, pattern] : table) {
    const auto key = method + " " + pattern;
    const auto found = route_cases().find(key);
    ASSERT_NE(found, route_cases().end()) << "no case for " << key;
    const auto& c = found->second;
    std::string target = fill(c.target, "{id}", id);
    if (target.find("{gone}") != std::string::npos) {
      target = fill(target, "{gone}", live.create({{"turns", 0}}).at("id").get<std::string>());
    }
    const auto answer = live.exchange(method, target, c.body);
    const unsigned expected = pattern == "/ws" ? 400 : 200;
    EXPECT_EQ(LiveServer::status_of(answer), expected) << key << "\n" << answer;
    EXPECT_NE(answer.find(c.answer_holds), std::string::npos) << key << "\n" << answer;
    EXPECT_NE(answer.find("access-control-allow-origin: *"), std::string::npos) << key;
  }
}

// What the HTTP layer answers itself: the fallback, wrong methods, preflight, HEAD, targets in
// absolute form, and the readers' client errors.
TEST(Routes, HttpLayerAnswers) {
  LiveServer live;
  struct Case {
    std::string request;
    unsigned status;
    std::string answer_holds;
  };
  const auto with_body = [](std::string head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string close = "Host: x\r\nConnection: close\r\n";
  const Case cases[] = {
      {"GET /no/such/page HTTP/1.1\r\n" + close + "\r\n", 200, "<title>Brask Dashboard"},
      {"POST /anything HTTP/1.1\r\n" + close + "Content-Length: 0\r\n\r\n", 200, "text/html"},
      {"PUT /api/v1/sessions HTTP/1.1\r\n" + close + "Content-Length: 0\r\n\r\n", 405,
       "allow: GET,HEAD,POST"},
      {"OPTIONS /api/v1/sessions HTTP/1.1\r\n" + close +
           "Origin: http://elsewhere\r\nAccess-Control-Request-Method: DELETE\r\n\r\n",
       200, "access-control-allow-methods: *"},
      {"HEAD /api/v1/sessions HTTP/1.1\r\n" + close + "\r\n", 200, "Content-Length: 25\r\n"},
      // A proxy-style target is routed by its path and query.
      {"GET http://127.0.0.1/api/v1/sessions?x=1 HTTP/1.1\r\n" + close + "\r\n", 200,
       R"({"sessions":[],"total":0})"},
      {"GET HTTP://127.0.0.1 HTTP/1.1\r\n" + close + "\r\n", 200, "<title>Brask Dashboard"},
      {"GET /api/v1/sessions/%ZZ HTTP/1.1\r\n" + close + "\r\n", 400, "invalid percent-encoding"},
      {with_body("POST /api/v1/sessions HTTP/1.1\r\n" + close + "Content-Type: text/plain\r\n",
                 "{}"),
       415, "Content-Type: application/json"},
      {with_body(
           "POST /api/v1/sessions HTTP/1.1\r\n" + close + "Content-Type: application/json\r\n",
           "{nope"),
       400, "Failed to parse the request body as JSON"},
      {"POST /api/v1/sessions HTTP/1.1\r\n" + close +
           "Content-Type: application/json\r\nContent-Length: 99999999\r\n\r\n",
       413, "Length limit exceeded"},
      {"GET / HTTP/1.1\r\n" + close + "X-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431,
       "Request headers too large"},
      {"NOT A REQUEST\r\n\r\n", 400, "Bad request"},
  };
  for (const auto& c : cases) {
    const auto answer = live.send_raw(c.request);
    EXPECT_EQ(LiveServer::status_of(answer), c.status) << c.request.substr(0, 60) << "\n" << answer;
    EXPECT_NE(answer.find(c.answer_holds), std::string::npos) << c.request.substr(0, 60) << "\n"
                                                              << answer;
  }
}

// The WebSocket protocol's paths: errors before subscribing, an unknown session, unsubscribe.
TEST(Routes, WebSocketProtocolPaths) {
  LiveServer live;
  const auto id =
      live.create({{"turns", 1000}, {"event_interval_ms", 20}}).at("id").get<std::string>();
  const std::string error =
      R"({"event":"error","message":"send action:subscribe with session_id"})";

  test_support::WsClient ws(live.client());
  ws.next_layer().connect(live.endpoint());
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer buffer;
  for (const std::string bad : {R"({"action":"subscribe"})", R"({"action":"watch"})", "[1]"}) {
    ws.write(asio::buffer(bad));
    buffer.clear();
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), error) << bad;
  }
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01")));  // ignored before subscribing
  ws.binary(false);
  const auto unknown = json{{"action", "subscribe"}, {"session_id", "nope"}}.dump();
  ws.write(asio::buffer(unknown));
  buffer.clear();
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()),
            R"({"event":"subscribed","session_id":"nope"})");
  boost::system::error_code ec;
  buffer.clear();
  ws.read(buffer, ec);
  EXPECT_TRUE(ec) << "still open after subscribing to an unknown session";

  auto subscribed = live.subscribe(id);
  buffer.clear();
  subscribed->read(buffer);
  EXPECT_TRUE(json::parse(beast::buffers_to_string(buffer.data())).contains("type"));
  const auto leave = json{{"action", "unsubscribe"}}.dump();
  subscribed->write(asio::buffer(leave));
  std::string rest;
  EXPECT_TRUE(test_support::read_until_closed(subscribed->next_layer(), rest, std::chrono::seconds(10)));
  live.exchange("DELETE", "/api/v1/sessions/" + id);
}

}  // namespace
}  // namespace brask::server
