// The HTTP layer's time limits against a real listener: a client that sends nothing, or stops
// half-way through its head, loses the connection; the server goes on serving others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "brask/server/server.h"
#include "log_capture.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::eventually;

// The number a new descriptor would get: the lowest one not open. The listing's own descriptor
// is closed again once the listing is done.
rlim_t lowest_free_descriptor() {
  std::set<rlim_t> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.insert(std::stoul(entry.path().filename().string()));
  }
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  open.erase(static_cast<rlim_t>(listing));
  ::close(listing);
  rlim_t lowest = 0;
  while (open.contains(lowest)) ++lowest;
  return lowest;
}

// Reads until the server closes; returns what arrived and how long the close took.
std::pair<std::string, Clock::duration> read_timed(tcp::socket& socket) {
  const auto start = Clock::now();
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return {received, Clock::now() - start};
}

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  static ServerOptions quick_timeouts() {
    ServerOptions options;
    options.limits.read_timeout = std::chrono::seconds(1);
    return options;
  }

  tcp::socket connect() { return live.connect(); }

  test_support::LiveServer live{quick_timeouts()};
};

TEST_F(ConnectionLimitsTest, SilentAndStalledClientsAreDisconnected) {
  for (const std::string& sent :
       {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
    auto socket = connect();
    asio::write(socket, asio::buffer(sent));
    const auto [received, waited] = read_timed(socket);
    EXPECT_EQ(received, "") << "after sending " << sent.size() << " bytes";
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
}

TEST_F(ConnectionLimitsTest, IdleKeepAliveConnectionIsClosedAfterItsAnswer) {
  auto socket = connect();
  const std::string request = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  const auto [received, waited] = read_timed(socket);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(ConnectionLimitsTest, StopReleasesThePort) {
  const auto port = live.server().port();
  live.server().stop();
  tcp::acceptor again(live.client());
  boost::system::error_code ec;
  again.open(tcp::v4());
  // Earlier tests leave TIME_WAIT entries on this port; only a live listener may refuse us.
  again.set_option(tcp::acceptor::reuse_address(true));
  again.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A start-up that fails comes back with its message and leaves nothing running behind it.
TEST(ServerStart, FailureComesBackWithItsMessage) {
  asio::io_context io;
  tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(tcp::v4(), ec);
  // Held here, or by someone else: busy either way.
  holder.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 65535), ec);
  holder.listen(asio::socket_base::max_listen_connections, ec);
  auto started = RunningServer::start(65535);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No free port found between 65535 and 65536");
}

TEST(ConnectionCap, DerivedFromTheOpenFileLimitLeavingRoom) {
  struct Case {
    std::size_t open_files;
    std::size_t connections;
  };
  const Case cases[] = {{20, 16}, {80, 16}, {256, 192}, {1024, 896}, {20000, 17500}};
  for (const auto& c : cases) {
    EXPECT_EQ(http::max_connections_for(c.open_files), c.connections) << c.open_files;
  }
}

// Reads one answer to `GET /api/v1/sessions/nope` on a keep-alive connection.
void ask_keep_alive(tcp::socket& socket) {
  const std::string request = "GET /api/v1/sessions/nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  asio::read_until(socket, asio::dynamic_buffer(answer), "\"nope\"}");
}

TEST(ConnectionCap, ConnectionsPastTheCapAreRefusedAtOnce) {
  ServerOptions options;
  options.limits.max_connections = 3;
  test_support::LiveServer live(options);
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(live.connect());
    ask_keep_alive(held.back());  // served, so surely counted
  }
  auto refused = live.connect();
  std::string received;
  EXPECT_TRUE(test_support::read_until_closed(refused, received, 5s));
  EXPECT_TRUE(received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\nToo many connections")) << received;

  // Once one leaves, there is room again.
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    return test_support::LiveServer::status_of(live.exchange("GET", "/style.css")) == 200;
  }));
}

// With no descriptor left, accepts fail: the server pauses between tries (one warning for the
// whole spell, not one per try) and takes the waiting connections once descriptors are back.
// g++ says it is under AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define BRASK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRASK_UNDER_ASAN 1
#endif
#endif

TEST(ConnectionCap, AcceptsPauseWhileDescriptorsRunOut) {
#ifdef BRASK_UNDER_ASAN
  // The sanitizers' runtime opens a pipe to check memory before it reports on a call through a
  // virtual table; with no descriptor left that check fails and reports a fault that is not there.
  // The plain build (make test-cpp) runs this test, and `make test` runs its Python form against
  // the package (tests/python/test_server_http.py).
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for its own checks";
#endif
  brask::testing::CapturedLog log;
  test_support::LiveServer live;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(live.client());
    clients.back().open(tcp::v4());
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = lowest_free_descriptor();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  // Connecting needs no new descriptor here; accepting one does.
  for (auto& client : clients) client.connect(live.endpoint());
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ask_keep_alive(clients.back());
  std::size_t failing = 0;
  std::size_t back = 0;
  for (const auto& line : log.lines()) {
    failing += line.text.starts_with("accept failed: ") ? 1 : 0;
    back += line.text.starts_with("accepting again after ") ? 1 : 0;
  }
  EXPECT_EQ(failing, 1U);
  EXPECT_EQ(back, 1U);
}

}  // namespace
}  // namespace brask::server
