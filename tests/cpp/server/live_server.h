#pragma once

// A real server in the test process on a port chosen at run time, and a one-request-per-connection
// HTTP/1.1 client for it, so that routes run through the whole HTTP layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "brask/server/server.h"

namespace brask::server::test_support {

class LiveServerTest : public ::testing::Test {
 protected:
  using tcp = boost::asio::ip::tcp;

  void SetUp() override {
    auto started = RunningServer::start(free_port(), {}, 2);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  tcp::endpoint endpoint() const {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), server->port()};
  }

  // One request on its own connection; returns the whole answer (the server closes after it).
  std::string exchange(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::string& content_type = "application/json") {
    tcp::socket socket(client);
    socket.connect(endpoint());
    const std::string request =
        method + " " + target +
        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + content_type +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
    return answer;
  }

  static unsigned status_of(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") ? std::stoul(answer.substr(9, 3)) : 0;
  }

  static std::string text_of(const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  }

  static nlohmann::json body_of(const std::string& answer) {
    return nlohmann::json::parse(text_of(answer));
  }

  // The JSON body of an answer that must have status 200.
  nlohmann::json ok(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    const auto answer = exchange(method, target, body);
    EXPECT_EQ(status_of(answer), 200U) << method << " " << target << "\n" << answer;
    return body_of(answer);
  }

  boost::asio::io_context client;
  std::unique_ptr<RunningServer> server;

 private:
  // A port that was free a moment ago; the server probes upwards from it if it has been taken.
  std::uint16_t free_port() {
    tcp::acceptor probe(client, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return probe.local_endpoint().port();
  }
};

}  // namespace brask::server::test_support
