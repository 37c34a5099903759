// The live streams against clients that do not behave: silent ones, stuck ones, ones that only
// ping, and a HEAD request for a stream.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>

#include <boost/asio/read_until.hpp>
#include <nlohmann/json.hpp>

#include "server/live_server.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::LiveServer;
using test_support::read_until_closed;
using test_support::tcp;
namespace asio = test_support::asio;
namespace beast = test_support::beast;

// A client socket with a tiny receive buffer, so that a client that stops reading stalls the
// server's writes soon.
tcp::socket small_window_socket(LiveServer& live) {
  tcp::socket socket(live.client());
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(live.endpoint());
  return socket;
}

std::string read_text(test_support::WsClient& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// A browser answers the server's pings with pongs and may send its own: none of these ends the
// subscription. Here the server pings after 100 ms of silence, many times over the run.
TEST(StreamLimits, PingsAndPongsKeepASubscriptionAlive) {
  ServerOptions options;
  options.limits.ws_ping_after = 100ms;
  LiveServer live(options);
  const auto id =
      live.create({{"turns", 30}, {"event_interval_ms", 20}}).at("id").get<std::string>();
  auto ws = live.subscribe(id);
  ws->ping({});
  ws->pong({});
  std::vector<std::string> types;
  while (types.empty() || types.back() != "completed") {
    types.push_back(json::parse(read_text(*ws)).at("type"));
    if (types.size() == 10) ws->ping({});
  }
  EXPECT_GE(types.size(), 60U);  // most of the 122 events: the run lasts over 2 s
}

// A client that stops reading holds its connection and subscription only as long as one write
// may take; then it is dropped, also after the session has ended (no final chunk, no close frame).
TEST(StreamLimits, StuckStreamClientsAreDropped) {
  ServerOptions options;
  options.limits.stream_write_timeout = 500ms;
  options.limits.max_body_bytes = 16 << 20;
  options.runs.max_running = 1;
  LiveServer live(options);
  // The session waits behind a blocker until both clients are subscribed. Its events carry the
  // task: far more than the socket buffers take.
  const auto blocker =
      live.create({{"turns", 1000}, {"event_interval_ms", 1000}}).at("id").get<std::string>();
  const std::string task(6 << 20, 't');
  const auto created = live.create({{"task", task}, {"turns", 2}, {"event_interval_ms", 200}});
  ASSERT_EQ(created.at("status"), "pending");
  const auto id = created.at("id").get<std::string>();

  auto sse = small_window_socket(live);
  const std::string request =
      "GET /api/v1/sessions/" + id + "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sse, asio::buffer(request));
  std::string received;  // the head comes once the stream is subscribed
  asio::read_until(sse, asio::dynamic_buffer(received), "\r\n\r\n");
  test_support::WsClient ws(small_window_socket(live));
  ws.handshake("127.0.0.1", "/ws");
  const auto subscribe = json{{"action", "subscribe"}, {"session_id", id}}.dump();
  ws.write(asio::buffer(subscribe));
  EXPECT_EQ(json::parse(read_text(ws)).at("event"), "subscribed");
  live.exchange("DELETE", "/api/v1/sessions/" + blocker);

  EXPECT_EQ(live.wait_finished(id).at("status"), "completed");
  // Neither client reads a byte until the server has given up on it.
  EXPECT_TRUE(test_support::wait_server_let_go(sse, 60s));
  EXPECT_TRUE(test_support::wait_server_let_go(ws.next_layer(), 60s));
  EXPECT_TRUE(read_until_closed(sse, received, 10s));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(received.ends_with("0\r\n\r\n"));
  EXPECT_LT(received.size(), task.size());
  std::string ws_received;
  EXPECT_TRUE(read_until_closed(ws.next_layer(), ws_received, 10s));
  EXPECT_LT(ws_received.size(), task.size());
  // The server is still serving.
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 1);
}

// A reader that falls behind loses the oldest events and is told how many; the run goes on
// without waiting for it.
TEST(StreamLimits, SlowWebSocketReaderIsToldWhatItMissed) {
  ServerOptions options;
  options.runs.max_running = 1;
  options.limits.max_body_bytes = 16 << 20;
  // The reader is slow, not stuck: it must not meet the write limit, however slow the build.
  options.limits.stream_write_timeout = 10min;
  LiveServer live(options);
  const auto blocker =
      live.create({{"turns", 1000}, {"event_interval_ms", 1000}}).at("id").get<std::string>();
  // Waits its turn, so that the subscription sees the big `started` events at the run's start.
  const auto created = live.create({{"task", std::string(6 << 20, 't')}, {"turns", 1000}});
  ASSERT_EQ(created.at("status"), "pending");
  const auto id = created.at("id").get<std::string>();
  test_support::WsClient ws(small_window_socket(live));
  ws.handshake("127.0.0.1", "/ws");
  const auto subscribe = json{{"action", "subscribe"}, {"session_id", id}}.dump();
  ws.write(asio::buffer(subscribe));
  ws.read_message_max(64 << 20);
  EXPECT_EQ(json::parse(read_text(ws)).at("event"), "subscribed");

  live.exchange("DELETE", "/api/v1/sessions/" + blocker);
  EXPECT_EQ(live.wait_finished(id).at("status"), "completed");  // without the reader's help
  std::uint64_t skipped = 0;
  std::string last;
  while (last != "completed") {
    const auto message = json::parse(read_text(ws));
    if (message.value("event", "") == "lagged")
      skipped += message.at("skipped").get<std::uint64_t>();
    last = message.value("type", "");
  }
  EXPECT_GT(skipped, 0U);
}

// A WebSocket that never subscribes is closed after the subscribe limit, chatter or not.
TEST(StreamLimits, WebSocketThatNeverSubscribesIsClosed) {
  ServerOptions options;
  options.limits.ws_subscribe_timeout = 300ms;
  LiveServer live(options);
  test_support::WsClient ws(live.client());
  ws.next_layer().connect(live.endpoint());
  ws.handshake("127.0.0.1", "/ws");
  const std::string chatter = "not json";
  for (int i = 0; i < 5; ++i) ws.write(asio::buffer(chatter));
  std::string received;
  EXPECT_TRUE(read_until_closed(ws.next_layer(), received, 10s));
  EXPECT_EQ(received, "");
}

// HEAD on the stream route answers the head alone and ends, even for a session that runs on.
TEST(StreamLimits, HeadOfAStreamIsTheHeadAlone) {
  LiveServer live;
  const auto id =
      live.create({{"turns", 1000}, {"event_interval_ms", 20}}).at("id").get<std::string>();
  auto socket = live.connect();
  const std::string request =
      "HEAD /api/v1/sessions/" + id + "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string received;
  EXPECT_TRUE(read_until_closed(socket, received, 10s));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_NE(received.find("Content-Type: text/event-stream\r\n"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\n")) << received;
  EXPECT_EQ(received.find("data:"), std::string::npos);
  live.exchange("DELETE", "/api/v1/sessions/" + id);
}

}  // namespace
}  // namespace brask::server
