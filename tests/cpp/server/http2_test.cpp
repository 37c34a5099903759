// HTTP/2 against a real server: the same answers as HTTP/1.1 whichever way the client asks for
// it, event streams on HTTP/2 streams, and the limits that keep one abusive client from costing
// the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/read_until.hpp>

#include <nlohmann/json.hpp>

#include "brask/server/http/http2_transport.h"
#include "brask/server/http/rate_budget.h"
#include "server/http2_client.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;
using test_support::frame;
using test_support::Http2Client;
using test_support::LiveServer;
namespace asio = test_support::asio;

// One request as both protocols are asked it; an empty `content_type` means the HTTP/2 request
// carries no content-type header at all, while `over_http1` sends application/json in its place.
struct Case {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
};

// Requests whose answers do not change between two asks.
const std::vector<Case> kSameAnswers = {
    {"GET", "/api/v1/health/readiness", "", ""},
    {"GET", "/api/v1/sessions", "", ""},
    {"GET", "/api/v1/sessions/nope?x=1", "", ""},
    {"PUT", "/api/v1/sessions", "", ""},
    {"GET", "/api/v1/skills/compose", "", ""},
    {"POST", "/api/v1/sessions", "{not json", "application/json"},
    {"POST", "/api/v1/sessions", "{}", "text/plain"},
    {"POST", "/api/v1/sessions", std::string(70, '[') + std::string(70, ']'), "application/json"},
    {"GET", "/api/v1/sessions/%ZZ", "", ""},
    {"GET", "/no/such/page", "", ""},
    {"GET", "/style.css", "", ""},
    {"HEAD", "/app.js", "", ""},
};

// The answer over HTTP/1.1 as (status, content type, body).
std::tuple<unsigned, std::string, std::string> over_http1(LiveServer& live, const Case& c) {
  // Over HTTP/1.1 a case with no content type still goes out as application/json, so a GET here
  // carries a type its HTTP/2 twin does not, and the answers are expected to match regardless.
  const auto answer = live.exchange(c.method, c.target, c.body,
                                    c.content_type.empty() ? "application/json" : c.content_type);
  std::string type;
  const auto at = answer.find("Content-Type: ");
  // The value runs from just past "Content-Type: " (14 characters) to that line's CRLF; with the
  // header at offset 100 and the CRLF at 130 this is substr(114, 16). With no such header `type`
  // stays empty, which matches an HTTP/2 answer without content-type at the comparison below.
  if (at != std::string::npos) type = answer.substr(at + 14, answer.find("\r\n", at) - at - 14);
  return {LiveServer::status_of(answer), type, LiveServer::text_of(answer)};
}

// `request` attaches a body only when it is non-empty, so the bodiless cases go out as a HEADERS
// frame with END_STREAM.
std::int32_t submit(Http2Client& client, const Case& c) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
  return client.request(c.method, c.target, c.body, headers);
}

// Every case is submitted before the connection is run, so all of them are in flight on one
// connection together; each is then asked again over HTTP/1.1 and compared field by field.
TEST(Http2, PriorKnowledgeAnswersLikeHttp1OnOneConnection) {
  LiveServer live;
  Http2Client client(live.connect());
  std::vector<std::int32_t> ids;
  for (const auto& c : kSameAnswers) ids.push_back(submit(client, c));
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.answer(id).closed; });
  }));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& c = kSameAnswers[i];
    const auto [status, type, body] = over_http1(live, c);
    const auto& got = client.answer(ids[i]);
    EXPECT_EQ(got.status, status) << c.method << " " << c.target;
    const auto content_type = got.headers.find("content-type");
    EXPECT_EQ(content_type == got.headers.end() ? "" : content_type->second, type) << c.target;
    EXPECT_EQ(got.body, body) << c.method << " " << c.target;
    // No page asked (no Origin): no cross-origin headers, but caches are told they depend on it.
    EXPECT_FALSE(got.headers.contains("access-control-allow-origin"));
    // `starts_with` rather than equality leaves room for further names after origin in the Vary
    // value.
    EXPECT_TRUE(got.headers.at("vary").starts_with("origin"));
    EXPECT_FALSE(got.headers.contains("connection"));
  }
  // ids[3] is the PUT on /api/v1/sessions, so its Allow header lists the methods that path takes.
  EXPECT_EQ(client.answer(ids[3]).headers.at("allow"), "GET,HEAD,POST");
  // ids.back() is the HEAD of /app.js: its content-length must equal the size of the body a GET of
  // the same path returns.
  EXPECT_EQ(client.answer(ids.back()).headers.at("content-length"),
            std::to_string(std::get<2>(over_http1(live, {"GET", "/app.js", "", ""})).size()));
}

// The Content-Length of 11 is exactly the size of {"turns":1}, so the body ends where the 101 and
// the switch to HTTP/2 begin.
TEST(Http2, UpgradeFromHttp1AnswersTheRequestAsStreamOne) {
  LiveServer live;
  auto socket = live.connect();
  const std::string request =
      std::string(
          "POST /api/v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: 11\r\nConnection: Upgrade, HTTP2-Settings\r\n"
          "Upgrade: h2c\r\nHTTP2-Settings: ") +
      Http2Client::kSettingsHeader + "\r\n\r\n{\"turns\":1}";
  asio::write(socket, asio::buffer(request));
  std::string head;
  // `read_until` may read beyond the blank line; whatever follows it is already HTTP/2 from the
  // server and is handed to the client below rather than lost.
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Upgrade: h2c"), std::string::npos);

  // `upgraded` makes the nghttp2 session treat stream 1 as the request just sent; the head_request
  // flag stays false because it was a POST.
  Http2Client client(std::move(socket), true);
  // The server's SETTINGS may have come with the 101.
  client.feed(head.substr(head.find("\r\n\r\n") + 4));
  ASSERT_TRUE(client.wait_answer(1));
  EXPECT_EQ(client.answer(1).status, 200U);
  EXPECT_EQ(json::parse(client.answer(1).body).at("status"), "running");
  // The connection goes on in HTTP/2.
  const auto next = client.request("GET", "/api/v1/health/readiness");
  ASSERT_TRUE(client.wait_answer(next));
  EXPECT_EQ(client.answer(next).body,
            std::get<2>(over_http1(live, {"GET", "/api/v1/health/readiness", "", ""})));
}

TEST(Http2, UpgradeWithUnreadableSettingsIsAnsweredOverHttp1) {
  LiveServer live;
  const auto answer = live.send_raw(
      "GET /api/v1/health/readiness HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close, Upgrade, "
      "HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: !!!\r\n\r\n");
  EXPECT_EQ(LiveServer::status_of(answer), 200U) << answer;
}

// A session of 1000 turns at 5 ms apart keeps producing events for the length of the test, so its
// stream stays open while the other requests run.
TEST(Http2, EventStreamRunsOnItsOwnStreamBesideOtherRequests) {
  LiveServer live;
  const auto id =
      live.create({{"turns", 1000}, {"event_interval_ms", 5}}).at("id").get<std::string>();
  Http2Client client(live.connect());
  const auto events = client.request("GET", "/api/v1/sessions/" + id + "/stream");
  const auto unknown = client.request("GET", "/api/v1/sessions/nope/stream");
  ASSERT_TRUE(client.run_until([&] {
    return client.answer(events).body.find("data: {\"type\"") != std::string::npos &&
           client.answer(unknown).closed;
  }));
  EXPECT_EQ(client.answer(events).headers.at("content-type"), "text/event-stream");
  // An unknown session's stream ends at once, empty.
  EXPECT_EQ(client.answer(unknown).status, 200U);
  EXPECT_EQ(client.answer(unknown).body, "");
  // A close code of NO_ERROR shows the stream ended with END_STREAM, not with a reset from the
  // server.
  EXPECT_EQ(client.answer(unknown).error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));

  // Other requests go on on the same connection while events flow.
  const auto list = client.request("GET", "/api/v1/sessions");
  ASSERT_TRUE(client.wait_answer(list));
  // A total of 1 is the session made at the start of this test; the unknown id created nothing.
  EXPECT_EQ(json::parse(client.answer(list).body).at("total"), 1);

  // Deleting the session ends its run, closes its channel and with it the stream, cleanly.
  const auto removed = client.request("DELETE", "/api/v1/sessions/" + id);
  ASSERT_TRUE(client.wait_answer(removed));
  ASSERT_TRUE(client.wait_answer(events));
  EXPECT_EQ(client.answer(events).error, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  const auto& body = client.answer(events).body;
  EXPECT_TRUE(body.starts_with("data: {\"type\"")) << body.substr(0, 80);
  // Every event ends in a blank line, so a body ending in "\n\n" shows the stream closed between
  // two events, never in the middle of one.
  EXPECT_TRUE(body.ends_with("\n\n"));
}

TEST(Http2, ResettingAnEventStreamEndsItButNotTheConnection) {
  LiveServer live;
  const auto id =
      live.create({{"turns", 1000}, {"event_interval_ms", 5}}).at("id").get<std::string>();
  Http2Client client(live.connect());
  const auto events = client.request("GET", "/api/v1/sessions/" + id + "/stream");
  ASSERT_TRUE(client.run_until([&] { return !client.answer(events).body.empty(); }));
  // The RST_STREAM is only queued here; it goes out at the next flush inside `wait_answer`, ahead
  // of the readiness request.
  nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, events, NGHTTP2_CANCEL);
  const auto next = client.request("GET", "/api/v1/health/readiness");
  ASSERT_TRUE(client.wait_answer(next));
  EXPECT_EQ(client.answer(next).status, 200U);
  live.exchange("DELETE", "/api/v1/sessions/" + id);
}

// The WebSocket route is asked over HTTP/2; the answer is a 400 whose body names HTTP/1.1.
TEST(Http2, WebSocketRouteAnswersThatItNeedsHttp1) {
  LiveServer live;
  Http2Client client(live.connect());
  const auto ws = client.request("GET", "/ws");
  ASSERT_TRUE(client.wait_answer(ws));
  EXPECT_EQ(client.answer(ws).status, 400U);
  EXPECT_NE(client.answer(ws).body.find("HTTP/1.1"), std::string::npos);
}

TEST(RateBudget, BurstThenRefillCappedAtTheBurst) {
  using Clock = http::RateBudget::Clock;
  const auto start = Clock::now();
  // A burst of 3 refilled at 2 tokens a second, judging by the checks: 500 ms earns one token, and
  // 60 s would earn 120 but is capped at 3.
  http::RateBudget budget(3, 2, start);
  int taken = 0;
  while (budget.take(start)) ++taken;
  EXPECT_EQ(taken, 3);
  // Half a second earns one token; a long pause earns no more than the burst.
  EXPECT_TRUE(budget.take(start + std::chrono::milliseconds(500)));
  EXPECT_FALSE(budget.take(start + std::chrono::milliseconds(500)));
  const auto later = start + std::chrono::seconds(60);
  taken = 0;
  while (budget.take(later)) ++taken;
  EXPECT_EQ(taken, 3);
}

// A 1000-byte body limit and a 2000-byte header limit, small enough to pass with a few kilobytes.
TEST(Http2Limits, BodyAndHeadersOverTheLimitAreRefusedOnTheirStreamOnly) {
  ServerOptions options;
  options.limits.max_body_bytes = 1000;
  options.limits.max_header_bytes = 2000;
  LiveServer live(options);
  Http2Client client(live.connect());
  const std::vector<std::pair<std::string, std::string>> json_type{
      {"content-type", "application/json"}};
  // Too long, sent without saying so: refused while it arrives, the rest read and dropped.
  const auto big = client.request("POST", "/api/v1/sessions", std::string(5000, ' '), json_type);
  // Announced too long: refused before any of it is read.
  auto announced = json_type;
  announced.emplace_back("content-length", "5000");
  // `open` with an empty body makes `read_body` defer at once, so no DATA and no END_STREAM is
  // ever sent; only the declared 5000 is there to judge.
  const auto declared = client.request("POST", "/api/v1/sessions", "", announced, true);
  // A 3000-byte header value passes the 2000-byte header limit by itself.
  const auto heavy =
      client.request("GET", "/api/v1/sessions", "", {{"x-big", std::string(3000, 'a')}});
  const auto fine = client.request("POST", "/api/v1/sessions", "{\"turns\":1}", json_type);
  // The declared body never comes: its answer arrives all the same.
  ASSERT_TRUE(client.run_until([&] {
    // The declared stream is waited on by its body, not by `closed`: the client never ends its own
    // side, so nghttp2 may never report that stream closed.
    return client.answer(big).closed && !client.answer(declared).body.empty() &&
           client.answer(heavy).closed && client.answer(fine).closed;
  }));
  for (const auto id : {big, declared}) {
    EXPECT_EQ(client.answer(id).status, 413U);
    EXPECT_EQ(client.answer(id).body, "Length limit exceeded");
  }
  EXPECT_EQ(client.answer(heavy).status, 431U);
  EXPECT_EQ(client.answer(heavy).body, "Request headers too large");
  EXPECT_EQ(client.answer(fine).status, 200U);
  // Every refusal stayed on its own stream; the connection itself is still open.
  EXPECT_FALSE(client.closed());

  // A header block of 200 KB spans a dozen CONTINUATION frames: still that stream's 431 alone.
  std::vector<std::pair<std::string, std::string>> many;
  // 20 values of 10,000 bytes make a 200 KB header block, which the client can send only because
  // of its raised header block limit.
  for (int i = 0; i < 20; ++i)
    many.emplace_back("x-big-" + std::to_string(i), std::string(10'000, 'a'));
  const auto huge = client.request("GET", "/api/v1/sessions", "", many);
  const auto after = client.request("GET", "/api/v1/health/readiness");
  ASSERT_TRUE(
      client.run_until([&] { return client.answer(huge).closed && client.answer(after).closed; }));
  EXPECT_EQ(client.answer(huge).status, 431U);
  EXPECT_EQ(client.answer(after).status, 200U);
  EXPECT_FALSE(client.closed());
}

// A raw connection's opening and `rest` written at once; what the server sent until it closed
// the connection (or a bound passed), as frames, and whether it closed it.
std::pair<std::vector<test_support::RawFrame>, bool> raw_exchange(LiveServer& live,
                                                                  const std::string& rest) {
  // The opening and `rest` leave in a single write, before anything from the server is read.
  auto socket = live.connect();
  asio::write(socket, asio::buffer(test_support::client_opening() + rest));
  std::string received;
  const bool closed = test_support::read_until_closed(socket, received, std::chrono::seconds(10));
  return {test_support::frames_in(received), closed};
}

// The error code of the first GOAWAY among the frames; none when the server sent no GOAWAY.
std::optional<std::uint32_t> goaway_code(const std::vector<test_support::RawFrame>& frames) {
  for (const auto& f : frames) {
    if (f.type == NGHTTP2_GOAWAY) return f.error_code();
  }
  return std::nullopt;
}

// The server still answers a well-behaved client.
void expect_still_serving(LiveServer& live) {
  Http2Client other(live.connect());
  const auto id = other.request("GET", "/api/v1/health/readiness");
  ASSERT_TRUE(other.wait_answer(id));
  EXPECT_EQ(other.answer(id).status, 200U);
}

TEST(Http2Limits, StreamsPastTheCapAreRefusedWhileOthersAreServed) {
  ServerOptions options;
  options.limits.max_http2_streams = 4;
  options.limits.read_timeout = std::chrono::seconds(1);
  LiveServer live(options);
  // Five requests whose bodies never end; the fifth is one too many.
  std::string opened;
  // Client streams take odd ids, so this opens 1, 3, 5, 7 and 9: five POSTs to "/" without
  // END_STREAM, each held open by a body that never comes.
  for (std::uint32_t id = 1; id <= 9; id += 2) {
    opened +=
        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, test_support::request_block(3, "/"));
  }
  auto socket = live.connect();
  asio::write(socket, asio::buffer(test_support::client_opening() + opened));
  std::string received;
  const auto refused = [&] {
    for (const auto& f : test_support::frames_in(received)) {
      if (f.type == NGHTTP2_RST_STREAM) return std::optional(std::pair(f.stream, f.error_code()));
    }
    return std::optional<std::pair<std::uint32_t, std::uint32_t>>();
  };
  std::array<char, 4096> chunk{};
  // Reading goes on until some RST_STREAM has arrived; the server's SETTINGS and any other frames
  // before it are passed over by `refused`.
  while (!refused()) {
    const auto n = socket.read_some(asio::buffer(chunk));
    received.append(chunk.data(), n);
  }
  // Stream 9 is the fifth, the first beyond the cap of four.
  EXPECT_EQ(refused()->first, 9U);
  EXPECT_EQ(refused()->second, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  expect_still_serving(live);
}

TEST(Http2Limits, FloodsCloseTheConnectionWithEnhanceYourCalm) {
  LiveServer live;
  std::string pings;
  // PING payloads must be exactly 8 bytes, so each of these is a well-formed ping; only their
  // number is the flood.
  for (int i = 0; i < 1500; ++i) pings += frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  std::string settings;
  for (int i = 0; i < 1500; ++i) settings += frame(NGHTTP2_SETTINGS, 0, 0);
  // Rapid reset: each request cancelled as soon as it is made.
  std::string resets;
  // 1200 requests on the odd ids 1 to 2399, each followed at once by its reset.
  for (std::uint32_t id = 1; id < 2 * 1200; id += 2) {
    resets += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id,
                    test_support::request_block(2, "/api/v1/health/readiness"));
    // The 4-byte payload is the big-endian error code 8, which HTTP/2 defines as CANCEL.
    resets += frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
  }
  // A header block that never ends.
  std::string continuations = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1,
                                    test_support::request_block(2, "/api/v1/health/readiness"));
  for (int i = 0; i < 100; ++i)
    continuations += frame(NGHTTP2_CONTINUATION, 0, 1, "\x40\x01a\x01b");
  for (const auto& [name, flood] :
       std::vector<std::pair<std::string, std::string>>{{"ping", pings},
                                                        {"settings", settings},
                                                        {"reset", resets},
                                                        {"continuation", continuations}}) {
    // Each flood runs on a new connection of the same server, so one flood's close does not end
    // the next.
    const auto [frames, closed] = raw_exchange(live, flood);
    EXPECT_TRUE(closed) << name;
    EXPECT_EQ(goaway_code(frames), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << name;
  }
  expect_still_serving(live);
}

// A 200 ms settings timeout keeps the wait for the client's SETTINGS short.
TEST(Http2Limits, SilentOrBrokenConnectionsEndWithTheirErrorCode) {
  ServerOptions options;
  options.limits.http2_settings_timeout = std::chrono::milliseconds(200);
  options.limits.read_timeout = std::chrono::seconds(1);
  LiveServer live(options);
  {
    // The preface and nothing more: no SETTINGS.
    auto socket = live.connect();
    asio::write(socket, asio::buffer(std::string(http::kHttp2Preface)));
    std::string received;
    // With no SETTINGS after the preface, the settings timeout expires and the server sends GOAWAY
    // before closing.
    EXPECT_TRUE(test_support::read_until_closed(socket, received, std::chrono::seconds(10)));
    EXPECT_EQ(goaway_code(test_support::frames_in(received)),
              static_cast<std::uint32_t>(NGHTTP2_SETTINGS_TIMEOUT));
  }
  {
    // Set up, then idle past the read timeout: a clean GOAWAY.
    Http2Client client(live.connect());
    const auto id = client.request("GET", "/api/v1/health/readiness");
    ASSERT_TRUE(client.wait_answer(id));
    // After the answer the client sends nothing more, so the connection idles past the 1 s read
    // timeout until the server closes it.
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.goaway(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  }
  // A frame that breaks the protocol: DATA on stream 0.
  const auto [frames, closed] = raw_exchange(live, frame(NGHTTP2_DATA, 0, 0, "x"));
  EXPECT_TRUE(closed);
  EXPECT_EQ(goaway_code(frames), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  // After three connections ended by the server, a new client is still answered.
  expect_still_serving(live);
}

}  // namespace
}  // namespace brask::server
