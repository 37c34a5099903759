// Both live streams against a real server, so that the sanitizer build sees the whole path:
// subscription, event delivery, the run's end and a delete while subscribers are attached.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/read_until.hpp>
#include <nlohmann/json.hpp>

#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;
using test_support::LiveServer;
namespace asio = test_support::asio;
namespace beast = test_support::beast;

std::string create(LiveServer& live, int turns, int interval_ms) {
  return live.create({{"turns", turns}, {"event_interval_ms", interval_ms}})
      .at("id")
      .get<std::string>();
}

TEST(Streams, EventStreamDeliversEventsAndEndsWhenADeletedRunStops) {
  LiveServer live;
  const auto id = create(live, 1000, 5);  // about 20 s unless the delete cancels it
  auto socket = live.connect();
  const std::string request =
      "GET /api/v1/sessions/" + id + "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string received;
  asio::read_until(socket, asio::dynamic_buffer(received), "data: {\"type\"");
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(received.find("text/event-stream"), std::string::npos);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LiveServer::body_of(live.exchange("DELETE", "/api/v1/sessions/" + id)),
            json({{"deleted", id}}));
  EXPECT_TRUE(test_support::read_until_closed(socket, received, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(received.ends_with("0\r\n\r\n")) << "chunked body not finished";
  // The server is still serving.
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 0);
}

TEST(Streams, WebSocketForwardsEventsAndTakesPauseAndResume) {
  LiveServer live;
  const auto id = create(live, 3, 5);
  auto ws = live.subscribe(id);
  // Pause and resume go to the running session and leave the stream as it was.
  const auto pause = json{{"action", "pause"}}.dump();
  const auto resume = json{{"action", "resume"}}.dump();
  ws->write(asio::buffer(pause));
  ws->write(asio::buffer(resume));
  std::vector<std::string> types;
  beast::flat_buffer buffer;
  while (types.empty() || types.back() != "completed") {
    buffer.clear();
    ws->read(buffer);
    types.push_back(json::parse(beast::buffers_to_string(buffer.data())).at("type"));
  }
  // Subscribed while the paced run was under way: a tail of the 15 events, ending in order.
  ASSERT_GE(types.size(), 4U);
  EXPECT_EQ(types[types.size() - 2], "thinking_end");
  EXPECT_EQ(types[types.size() - 3], "tool_call_end");

  // A deleted session lets go of the channel once its run is over, which closes the socket.
  live.exchange("DELETE", "/api/v1/sessions/" + id);
  boost::system::error_code ec;
  buffer.clear();
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace brask::server
