// Every route of the table and every answer path of the HTTP layer, driven through a real server,
// so that the sanitizer build runs each of them (g++ 12 has miscompiled coroutine code here
// before). A route added to the table without a case below fails the first test.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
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

// One request per route: the target ({id} stands for a finished session's id, {ext} for a running
// external session's, {gone} for a session made to be deleted) and the body.
struct RouteCase {
  // The target may contain placeholders that the test fills in before sending.
  std::string target;
  // The body is sent as given; empty for most GETs.
  std::string body;
};

// Keyed by "METHOD pattern" as the router lists its routes.
const std::map<std::string, RouteCase>& route_cases() {
  // Built once. Each key must be spelled exactly as routes() lists it, as method, space, pattern.
  // {gone} exists so that DELETE removes a session of its own and {id} stays valid for the cases
  // that come after it. The events, interventions and complete cases use the running external
  // session, which accepts posted events.
  static const std::map<std::string, RouteCase> cases = {
      {"GET /api/v1/health", {"/api/v1/health", ""}},
      {"GET /api/v1/status", {"/api/v1/status", ""}},
      {"GET /api/v1/health/readiness", {"/api/v1/health/readiness", ""}},
      {"GET /api/v1/sessions", {"/api/v1/sessions", ""}},
      {"POST /api/v1/sessions", {"/api/v1/sessions", R"({"turns": 1})"}},
      {"GET /api/v1/sessions/{id}", {"/api/v1/sessions/{id}", ""}},
      {"DELETE /api/v1/sessions/{id}", {"/api/v1/sessions/{gone}", ""}},
      // An unknown session's stream ends at once; the stream tests follow live ones.
      {"GET /api/v1/sessions/{id}/stream", {"/api/v1/sessions/nope/stream", ""}},
      {"GET /api/v1/sessions/{id}/checkpoints", {"/api/v1/sessions/{id}/checkpoints", ""}},
      {"POST /api/v1/sessions/{id}/pause", {"/api/v1/sessions/{id}/pause", ""}},
      {"POST /api/v1/sessions/{id}/resume", {"/api/v1/sessions/{id}/resume", ""}},
      {"POST /api/v1/sessions/{id}/events",
       {"/api/v1/sessions/{ext}/events", R"({"type": "thinking_start"})"}},
      {"GET /api/v1/sessions/{id}/issues", {"/api/v1/sessions/{id}/issues", ""}},
      {"GET /api/v1/sessions/{id}/events", {"/api/v1/sessions/{id}/events?limit=3", ""}},
      {"GET /api/v1/sessions/{id}/interventions", {"/api/v1/sessions/{ext}/interventions", ""}},
      {"POST /api/v1/sessions/{id}/complete", {"/api/v1/sessions/{ext}/complete", ""}},
      {"GET /api/v1/sessions/{id}/audit", {"/api/v1/sessions/{id}/audit?type=x", ""}},
      {"GET /api/v1/sessions/{id}/audit/report", {"/api/v1/sessions/{id}/audit/report", ""}},
      {"GET /api/v1/sessions/{id}/audit/export", {"/api/v1/sessions/{id}/audit/export", ""}},
      {"GET /api/v1/sessions/{id}/audit/replay", {"/api/v1/sessions/{id}/audit/replay", ""}},
      {"POST /api/v1/hooks/claude-code",
       {"/api/v1/hooks/claude-code",
        R"({"session_id": "routes-test", "hook_event_name": "SessionStart"})"}},
      {"GET /api/v1/harness", {"/api/v1/harness", ""}},
      {"PUT /api/v1/harness", {"/api/v1/harness", R"({"depth": 2})"}},
      {"GET /api/v1/harness/versions", {"/api/v1/harness/versions", ""}},
      {"GET /api/v1/harness/detectors/efficacy", {"/api/v1/harness/detectors/efficacy", ""}},
      {"GET /api/v1/harness/strategies/efficacy", {"/api/v1/harness/strategies/efficacy", ""}},
      {"GET /api/v1/compliance/frameworks", {"/api/v1/compliance/frameworks", ""}},
      {"GET /api/v1/compliance/report", {"/api/v1/compliance/report?session_id={id}", ""}},
      {"POST /api/v1/compliance/report", {"/api/v1/compliance/report", R"({"framework": "Gdpr"})"}},
      {"GET /api/v1/compliance/checklist", {"/api/v1/compliance/checklist?framework=A14", ""}},
      {"GET /api/v1/skills", {"/api/v1/skills", ""}},
      {"GET /api/v1/skills/{name}", {"/api/v1/skills/cost-optimizer", ""}},
      {"POST /api/v1/skills/compose", {"/api/v1/skills/compose", R"({"skills": ["x"]})"}},
      {"POST /api/v1/skills/validate", {"/api/v1/skills/validate", "{}"}},
      {"POST /api/v1/skills/scaffold", {"/api/v1/skills/scaffold", R"({"name": "mine"})"}},
      {"GET /api/v1/mcp/servers", {"/api/v1/mcp/servers", ""}},
      {"POST /api/v1/mcp/servers", {"/api/v1/mcp/servers", R"({"name": "routes-test"})"}},
      {"DELETE /api/v1/mcp/servers/{name}", {"/api/v1/mcp/servers/routes-test", ""}},
      {"GET /api/v1/mcp/discover", {"/api/v1/mcp/discover", ""}},
      {"GET /api/v1/mcp/gateway", {"/api/v1/mcp/gateway", ""}},
      {"POST /api/v1/mcp/gateway", {"/api/v1/mcp/gateway", "{}"}},
      {"GET /api/v1/mcp/server", {"/api/v1/mcp/server", ""}},
      {"POST /api/v1/mcp/server", {"/api/v1/mcp/server", "{}"}},
      {"GET /api/v1/mcp/server/tools", {"/api/v1/mcp/server/tools", ""}},
      {"GET /api/v1/mcp/server/resources", {"/api/v1/mcp/server/resources", ""}},
      {"GET /api/v1/auth/config", {"/api/v1/auth/config", ""}},
      {"PUT /api/v1/auth/config", {"/api/v1/auth/config", "{}"}},
      {"GET /api/v1/auth/status", {"/api/v1/auth/status", ""}},
      {"GET /api/v1/auth/users", {"/api/v1/auth/users", ""}},
      {"POST /api/v1/auth/users", {"/api/v1/auth/users", R"({"email": "a@b.c"})"}},
      {"DELETE /api/v1/auth/users/{email}", {"/api/v1/auth/users/a%40b.c", ""}},
      {"POST /api/v1/auth/test", {"/api/v1/auth/test", ""}},
      {"GET /api/v1/auth/token", {"/api/v1/auth/token", ""}},
      {"POST /api/v1/auth/token", {"/api/v1/auth/token", R"({"token": "bk_0"})"}},
      {"DELETE /api/v1/auth/token", {"/api/v1/auth/token", ""}},
      {"GET /api/v1/export/configs", {"/api/v1/export/configs", ""}},
      {"PUT /api/v1/export/configs", {"/api/v1/export/configs?target=slack", "{}"}},
      {"POST /api/v1/export/test/{target}", {"/api/v1/export/test/slack", ""}},
      {"POST /api/v1/export/trigger", {"/api/v1/export/trigger", R"({"session_id": "{id}"})"}},
      {"GET /api/v1/export/alerting", {"/api/v1/export/alerting", ""}},
      {"PUT /api/v1/export/alerting", {"/api/v1/export/alerting", "{}"}},
      {"GET /api/v1/marketplace/search", {"/api/v1/marketplace/search?q=lint", ""}},
      {"GET /api/v1/marketplace/plugins/{name}", {"/api/v1/marketplace/plugins/p", ""}},
      {"DELETE /api/v1/marketplace/plugins/{name}", {"/api/v1/marketplace/plugins/p", ""}},
      {"GET /api/v1/marketplace/installed", {"/api/v1/marketplace/installed", ""}},
      {"POST /api/v1/marketplace/install", {"/api/v1/marketplace/install", R"({"name": "p"})"}},
      {"POST /api/v1/marketplace/publish", {"/api/v1/marketplace/publish", R"({"name": "p"})"}},
      {"GET /api/v1/cloud/providers", {"/api/v1/cloud/providers", ""}},
      {"POST /api/v1/cloud/providers/{provider}/configure",
       {"/api/v1/cloud/providers/gcp/configure", "{}"}},
      {"GET /api/v1/cloud/providers/{provider}/status", {"/api/v1/cloud/providers/gcp/status", ""}},
      {"POST /api/v1/cloud/deploy", {"/api/v1/cloud/deploy", "{}"}},
      {"GET /api/v1/analytics/overview", {"/api/v1/analytics/overview", ""}},
      {"GET /api/v1/analytics/tokens", {"/api/v1/analytics/tokens", ""}},
      {"GET /api/v1/analytics/costs", {"/api/v1/analytics/costs", ""}},
      {"GET /api/v1/analytics/interventions", {"/api/v1/analytics/interventions", ""}},
      {"GET /api/v1/analytics/health", {"/api/v1/analytics/health", ""}},
      {"GET /api/v1/analytics/activity", {"/api/v1/analytics/activity", ""}},
      {"GET /api/v1/approvals", {"/api/v1/approvals", ""}},
      {"POST /api/v1/approvals",
       {"/api/v1/approvals", R"({"session_id": "{id}", "tool_name": "search"})"}},
      {"POST /api/v1/approvals/{id}", {"/api/v1/approvals/no-such-call", R"({"decision":"deny"})"}},
      {"GET /api/v1/alerts/rules", {"/api/v1/alerts/rules", ""}},
      {"POST /api/v1/alerts/rules", {"/api/v1/alerts/rules", R"({"url": "http://127.0.0.1:9/"})"}},
      {"DELETE /api/v1/alerts/rules/{id}", {"/api/v1/alerts/rules/no-such-rule", ""}},
      {"GET /api/v1/alerts/deliveries", {"/api/v1/alerts/deliveries", ""}},
      {"POST /v1/traces", {"/v1/traces", "{}"}},
      {"POST /opentelemetry.proto.collector.trace.v1.TraceService/Export",
       {"/opentelemetry.proto.collector.trace.v1.TraceService/Export", "{}"}},
      {"POST /api/v1/meta/improve", {"/api/v1/meta/improve", "{}"}},
      {"GET /api/v1/meta/weaknesses", {"/api/v1/meta/weaknesses", ""}},
      {"GET /api/v1/meta/edits", {"/api/v1/meta/edits", ""}},
      {"POST /api/v1/meta/edits/{id}/accept", {"/api/v1/meta/edits/e1/accept", ""}},
      {"POST /api/v1/meta/edits/{id}/reject", {"/api/v1/meta/edits/e1/reject", ""}},
      {"GET /api/v1/meta/ab-tests", {"/api/v1/meta/ab-tests", ""}},
      {"GET /api/v1/admin/keys", {"/api/v1/admin/keys", ""}},
      {"POST /api/v1/admin/keys", {"/api/v1/admin/keys", R"({"name": "routes-test"})"}},
      {"DELETE /api/v1/admin/keys/{id}", {"/api/v1/admin/keys/bk_0", ""}},
      {"GET /api/v1/admin/quotas", {"/api/v1/admin/quotas", ""}},
      {"PUT /api/v1/admin/quotas", {"/api/v1/admin/quotas", "{}"}},
      {"GET /api/v1/openapi.json", {"/api/v1/openapi.json", ""}},
      // Without an upgrade: the client error; the protocol has a test of its own below.
      {"GET /ws", {"/ws", ""}},
      {"GET /style.css", {"/style.css", ""}},
      {"GET /app.js", {"/app.js", ""}},
      {"GET /js/{name}", {"/js/markup.js", ""}},
      {"GET /", {"/", ""}},
  };
  // Returns a reference to the static map, so repeated lookups share one table.
  return cases;
}

// Replaces every occurrence, searching again from the start each time, so "{id}" in both the path
// and the query of a target is filled.
std::string fill(std::string text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
    text.replace(at, name.size(), value);
  }
  return text;
}

// What a route must answer with: its own content type, so that a request that fell through to
// the fallback page or met a 405 shows.
std::pair<unsigned, std::string> expected_for(const std::string& pattern) {
  // The explicit patterns come before the general "/stream" suffix and the JSON default. Without
  // an upgrade, /ws is a plain-text client error.
  if (pattern == "/ws") return {400, "text/plain"};
  // A rule the test cannot name: the route's own JSON refusal, not the fallback page.
  if (pattern == "/api/v1/alerts/rules/{id}") return {404, "application/json"};
  // A gRPC method asked in JSON: gRPC's own refusal of the content type.
  if (pattern.ends_with("TraceService/Export")) return {415, "text/plain"};
  // An unknown call id is refused by the route itself with JSON, not by the fallback page.
  if (pattern == "/api/v1/approvals/{id}") return {404, "application/json"};
  if (pattern == "/style.css") return {200, "text/css"};
  if (pattern == "/app.js" || pattern == "/js/{name}") return {200, "text/javascript"};
  if (pattern == "/") return {200, "text/html"};
  // Matches "/api/v1/sessions/{id}/stream"; an unknown session's stream still answers 200 and then
  // ends.
  if (pattern.ends_with("/stream")) return {200, "text/event-stream"};
  return {200, "application/json"};
}

TEST(Routes, EveryRouteOfTheTableAnswers) {
  LiveServer live;
  // A finished two-turn session supplies {id} for the read and report routes.
  const auto id = live.create({{"turns", 2}}).at("id").get<std::string>();
  live.wait_finished(id);
  // An external session is left running for the routes that accept posted events and completion.
  const auto external = live.create({{"source", "external"}}).at("id").get<std::string>();
  // This app runs on a store of its own and is built only to list its routing table; the requests
  // go to the live server.
  auto runs = std::make_shared<session::Runner>(session::RunLimits{1, 1});
  const auto table = create_app(session::new_store(), runs)->routes();
  // Without this, an empty table would pass the loop below without checking anything.
  ASSERT_FALSE(table.empty());
  for (const auto& [method, pattern] : table) {
    const auto key = method + " " + pattern;
    const auto found = route_cases().find(key);
    // Stops at the first route that has no case, naming its key.
    ASSERT_NE(found, route_cases().end()) << "no case for " << key;
    std::string target = fill(fill(found->second.target, "{id}", id), "{ext}", external);
    // Each {gone} target gets a fresh zero-turn session, so deleting it leaves the sessions used
    // by the other cases untouched.
    if (target.find("{gone}") != std::string::npos) {
      target = fill(target, "{gone}", live.create({{"turns", 0}}).at("id").get<std::string>());
    }
    // Bodies are filled with the finished session's id too, as the export trigger and approvals
    // cases need.
    const auto answer = live.exchange(method, target, fill(found->second.body, "{id}", id));
    const auto [status, content_type] = expected_for(pattern);
    EXPECT_EQ(LiveServer::status_of(answer), status) << key << "\n" << answer;
    // The content type tells a real handler apart from the fallback dashboard page, which also
    // answers 200 but with text/html.
    EXPECT_NE(answer.find("Content-Type: " + content_type), std::string::npos) << key << "\n"
                                                                               << answer;
    // No page asked (no Origin): no cross-origin headers, but caches are told they depend on it.
    EXPECT_EQ(answer.find("access-control-allow-origin"), std::string::npos) << key;
    // The server writes these headers in lower case, and the search is case-sensitive, so they are
    // matched exactly.
    EXPECT_NE(answer.find("vary: origin"), std::string::npos) << key;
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
  // Adds a matching Content-Length and the blank line before the body, so the framing is always
  // consistent.
  const auto with_body = [](std::string head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Connection: close makes the server end the connection after one answer, so send_raw can read
  // until it closes.
  const std::string close = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // Unknown GETs and POSTs fall back to the dashboard page. A wrong method gets 405 with its allow
  // list, and preflight depends on the origin. HEAD reports 48, the length of the empty list body
  // `{"limit":100,"offset":0,"sessions":[],"total":0}` that the GET would send.
  const Case cases[] = {
      {"GET /no/such/page HTTP/1.1\r\n" + close + "\r\n", 200, "<title>Brask Dashboard"},
      {"POST /anything HTTP/1.1\r\n" + close + "Content-Length: 0\r\n\r\n", 200, "text/html"},
      {"PUT /api/v1/sessions HTTP/1.1\r\n" + close + "Content-Length: 0\r\n\r\n", 405,
       "allow: GET,HEAD,POST"},
      {"OPTIONS /api/v1/sessions HTTP/1.1\r\n" + close +
           "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: DELETE\r\n\r\n",
       200, "access-control-allow-methods: *"},
      {"OPTIONS /api/v1/sessions HTTP/1.1\r\n" + close +
           "Origin: http://elsewhere\r\nAccess-Control-Request-Method: DELETE\r\n\r\n",
       403, "Origin not allowed"},
      {"GET /api/v1/sessions HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 421,
       "Host not allowed"},
      {"HEAD /api/v1/sessions HTTP/1.1\r\n" + close + "\r\n", 200, "Content-Length: 48\r\n"},
      // A proxy-style target is routed by its path and query.
      {"GET http://127.0.0.1/api/v1/sessions?x=1 HTTP/1.1\r\n" + close + "\r\n", 200,
       R"({"limit":100,"offset":0,"sessions":[],"total":0})"},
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
      // HTTP/1.1 names its host exactly once; HTTP/1.0 may leave it out.
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400, "exactly one Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400,
       "exactly one Host header"},
      {"GET /api/v1/health/readiness HTTP/1.0\r\n\r\n", 200, R"("ready":true)"},
  };
  for (const auto& c : cases) {
    const auto answer = live.send_raw(c.request);
    // Only the first 60 characters of a request are printed, because one case carries a 20 KiB
    // header.
    EXPECT_EQ(LiveServer::status_of(answer), c.status) << c.request.substr(0, 60) << "\n" << answer;
    EXPECT_NE(answer.find(c.answer_holds), std::string::npos) << c.request.substr(0, 60) << "\n"
                                                              << answer;
  }
}

// A request whose body's end cannot be known (a transfer coding other than chunked alone, or
// beside a length) is refused and its connection closed: what follows it on the connection is
// never served as a request of its own.
TEST(Routes, RequestsOfUnknownFramingAreRefusedAndNothingAfterThemIsServed) {
  LiveServer live;
  // Registers a server named "framing-kept" that the hidden DELETE would remove if it were ever
  // served as a request.
  ASSERT_EQ(LiveServer::status_of(live.exchange("POST", "/api/v1/mcp/servers",
                                                R"({"name":"framing-kept","transport":"stdio"})")),
            200U);
  // Sent right after each refused head. If the server guessed the body's framing, these bytes
  // could be read as a second request.
  const std::string hidden =
      "DELETE /api/v1/mcp/servers/framing-kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Each is either a coding other than chunked alone, chunked given twice, or chunked beside a
  // length.
  const std::string codings[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
  };
  for (const auto& coding : codings) {
    const auto answer = live.send_raw(
        "POST /api/v1/skills/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\n" +
        coding + "\r\n" + hidden);
    EXPECT_EQ(LiveServer::status_of(answer), 400U) << coding << answer;
    // The search starts at 1 to skip the first status line; any later "HTTP/1.1" would be a second
    // answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << coding << answer;  // one answer
  }
  // What the parser reads but the server does not serve says why.
  const auto said = live.send_raw(
      "POST /api/v1/skills/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
      "gzip\r\n\r\n");
  // Beyond the status, the refusal names the reason it was refused.
  EXPECT_NE(said.find("Transfer-Encoding must be chunked alone"), std::string::npos) << said;
  const auto servers = live.get_json("/api/v1/mcp/servers").dump();
  // The server is still listed, so none of the hidden DELETEs ran.
  EXPECT_NE(servers.find("\"framing-kept\""), std::string::npos) << servers;
  // Removes the test's server so later tests on the same live server see none.
  live.exchange("DELETE", "/api/v1/mcp/servers/framing-kept");
  // Chunked alone is read as it should be.
  const auto chunked = live.send_raw(
      "POST /api/v1/skills/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  // Coding names are matched regardless of case; "2" is the chunk size in hex for the two-byte
  // body "{}".
  EXPECT_EQ(LiveServer::status_of(chunked), 200U) << chunked;
}

// A client that waits for `100 Continue` before sending its body gets it at once, and a body
// announced over the limit is refused before it is asked for.
TEST(Routes, ExpectContinueIsAnsweredBeforeTheBody) {
  LiveServer live;
  const std::string head =
      "POST /api/v1/skills/validate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\n";
  auto socket = live.connect();
  // Only the head is sent, announcing 2 bytes; the body is held back until the server replies.
  asio::write(socket, asio::buffer(head + "Content-Length: 2\r\n\r\n"));
  std::string received;
  std::array<char, 256> chunk{};
  // The server's interim reply must already be here, since the client has sent nothing the server
  // could be waiting on.
  const auto n = socket.read_some(asio::buffer(chunk));  // the server's word, before any body
  received.append(chunk.data(), n);
  EXPECT_EQ(received, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(socket, asio::buffer(std::string("{}")));
  // The final answer arrives after the body. Connection: close lets the read end when the server
  // closes, with a 5-second limit.
  test_support::read_until_closed(socket, received, std::chrono::seconds(5));
  EXPECT_NE(received.find("HTTP/1.1 200 OK"), std::string::npos) << received;

  const auto refused = live.send_raw(head + "Content-Length: 99999999\r\n\r\n");
  EXPECT_EQ(LiveServer::status_of(refused), 413U) << refused;
  // A body announced over the limit is refused outright, with no 100 Continue that would invite
  // the client to send it.
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
}

// The WebSocket protocol's paths: errors before subscribing, an unknown session, unsubscribe.
TEST(Routes, WebSocketProtocolPaths) {
  LiveServer live;
  // 1000 turns at 20 ms intervals keep the session running while the test subscribes; it is
  // deleted at the end.
  const auto id =
      live.create({{"turns", 1000}, {"event_interval_ms", 20}}).at("id").get<std::string>();
  // The single reply for any message that is not a usable subscribe.
  const std::string error =
      R"({"event":"error","message":"send action:subscribe with session_id"})";

  test_support::WsClient ws(live.client());
  ws.next_layer().connect(live.endpoint());
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer buffer;
  // A subscribe with no session_id, an unknown action, and JSON that is not an object each get the
  // same error.
  for (const std::string bad : {R"({"action":"subscribe"})", R"({"action":"watch"})", "[1]"}) {
    ws.write(asio::buffer(bad));
    buffer.clear();
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), error) << bad;
  }
  // The binary frame gets no reply, so the next read is the answer to the subscribe that follows.
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01")));  // ignored before subscribing
  ws.binary(false);
  const auto unknown = json{{"action", "subscribe"}, {"session_id", "nope"}}.dump();
  ws.write(asio::buffer(unknown));
  buffer.clear();
  ws.read(buffer);
  // An unknown session is still acknowledged, and then the connection is closed.
  EXPECT_EQ(beast::buffers_to_string(buffer.data()),
            R"({"event":"subscribed","session_id":"nope"})");
  boost::system::error_code ec;
  buffer.clear();
  // A read error here means the connection was closed after the acknowledgement.
  ws.read(buffer, ec);
  EXPECT_TRUE(ec) << "still open after subscribing to an unknown session";

  auto subscribed = live.subscribe(id);
  buffer.clear();
  subscribed->read(buffer);
  // The first frame on a live subscription is an event with a "type" member.
  EXPECT_TRUE(json::parse(beast::buffers_to_string(buffer.data())).contains("type"));
  const auto leave = json{{"action", "unsubscribe"}}.dump();
  subscribed->write(asio::buffer(leave));
  std::string rest;
  // After an unsubscribe, the server closes the connection; a true result means it closed within
  // 10 seconds.
  EXPECT_TRUE(
      test_support::read_until_closed(subscribed->next_layer(), rest, std::chrono::seconds(10)));
  // Deleting the session ends its long run, so it does not outlast the test.
  live.exchange("DELETE", "/api/v1/sessions/" + id);
}

}  // namespace
}  // namespace brask::server
