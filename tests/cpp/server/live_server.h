#pragma once

// A real server in the test process on a port chosen at run time, and a plain client for it:
// requests written by hand and answers read raw, so that routes run through the whole HTTP layer
// and tests see exactly what goes over the wire.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "brask/server/server.h"

namespace brask::server::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WsClient = beast::websocket::stream<tcp::socket>;

class LiveServer {
 public:
  explicit LiveServer(ServerOptions options = {}) {
    if (options.io_threads == 0) options.io_threads = 2;
    auto started = RunningServer::start(0, options);
    if (!started) throw std::runtime_error(started.error());
    server_ = std::move(*started);
  }

  RunningServer& server() { return *server_; }
  asio::io_context& client() { return client_; }

  tcp::endpoint endpoint() const {
    return {asio::ip::make_address_v4("127.0.0.1"), server_->port()};
  }

  tcp::socket connect() {
    tcp::socket socket(client_);
    socket.connect(endpoint());
    return socket;
  }

  // Sends `raw` on a fresh connection and reads until the server closes it.
  std::string send_raw(const std::string& raw) {
    auto socket = connect();
    asio::write(socket, asio::buffer(raw));
    std::string answer;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  // One request on its own connection (`Connection: close`); the whole answer, head and body.
  std::string exchange(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::string& content_type = "application/json") {
    return send_raw(method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  static unsigned status_of(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 ")
               ? std::stoul(answer.substr(9, 3))
               : 0;
  }

  static std::string text_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  }

  static nlohmann::json body_of(const std::string& answer) {
    return nlohmann::json::parse(text_of(answer));
  }

  nlohmann::json get_json(const std::string& target) { return body_of(exchange("GET", target)); }

  // Creates a session; its answer.
  nlohmann::json create(const nlohmann::json& body) {
    return body_of(exchange("POST", "/api/v1/sessions", body.dump()));
  }

  // Waits (bounded) for the session to reach a final status; its detail object.
  nlohmann::json wait_finished(const std::string& id,
                               std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto detail = get_json("/api/v1/sessions/" + id);
      const auto status = detail.value("status", "");
      if (status == "completed" || status == "failed") return detail;
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "session " << id << " still " << status;
        return detail;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A WebSocket client subscribed to `id`, past the "subscribed" answer.
  std::unique_ptr<WsClient> subscribe(const std::string& id) {
    auto ws = std::make_unique<WsClient>(client_);
    ws->next_layer().connect(endpoint());
    ws->handshake("127.0.0.1", "/ws");
    const auto request = nlohmann::json{{"action", "subscribe"}, {"session_id", id}}.dump();
    ws->write(asio::buffer(request));
    beast::flat_buffer buffer;
    ws->read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()),
              nlohmann::json({{"event", "subscribed"}, {"session_id", id}}).dump());
    return ws;
  }

 private:
  asio::io_context client_;
  std::unique_ptr<RunningServer> server_;
};

// A fixture with a server of default options and the client's short forms.
class LiveServerTest : public ::testing::Test {
 protected:
  std::string exchange(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::string& content_type = "application/json") {
    return live.exchange(method, target, body, content_type);
  }

  static unsigned status_of(const std::string& answer) { return LiveServer::status_of(answer); }
  static std::string text_of(const std::string& answer) { return LiveServer::text_of(answer); }
  static nlohmann::json body_of(const std::string& answer) { return LiveServer::body_of(answer); }

  // The JSON body of an answer that must have status 200.
  nlohmann::json ok(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    const auto answer = exchange(method, target, body);
    EXPECT_EQ(status_of(answer), 200U) << method << " " << target << "\n" << answer;
    return body_of(answer);
  }

  LiveServer live;
};

// Polls `ready` for up to five seconds; whether it came true.
template <typename Ready>
bool eventually(Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads from `socket` until the server closes it or `bound` passes; true when it closed. What
// arrived is appended to `received`.
inline bool read_until_closed(tcp::socket& socket, std::string& received,
                              std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  std::array<char, 65536> chunk{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return true;  // reset: closed as well
    }
    received.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Waits, without reading anything, until the server has let go of the connection: its end of the
// connection leaves ESTABLISHED as soon as it is closed, even while unsent data still holds back
// the FIN that the client would see (a client that reads nothing cannot tell). Looks the server's
// end up in the kernel's table of TCP sockets. False when the bound passes first.
inline bool wait_server_let_go(tcp::socket& socket, std::chrono::milliseconds bound) {
  const auto server_port = socket.remote_endpoint().port();
  const auto client_port = socket.local_endpoint().port();
  constexpr unsigned kEstablished = 1;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    bool established = false;
    while (std::getline(table, line)) {
      unsigned slot = 0, local_port = 0, remote_port = 0, state = 0;
      char local_address[16] = {}, remote_address[16] = {};
      if (std::sscanf(line.c_str(), " %u: %8[0-9A-F]:%X %8[0-9A-F]:%X %X", &slot, local_address,
                      &local_port, remote_address, &remote_port, &state) != 6) {
        continue;
      }
      if (local_port == server_port && remote_port == client_port) {
        established = state == kEstablished;
      }
    }
    if (!established) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace brask::server::test_support
