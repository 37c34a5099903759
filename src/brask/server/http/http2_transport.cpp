#include "brask/server/http/http2_transport.h"

#include <nghttp2/nghttp2.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "brask/server/http/closing.h"
#include "brask/server/http/deadline.h"

namespace brask::server::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = asio::steady_timer::time_point::max();

// The writer's wake-up: set and cancelled by whoever has made output pending.
struct Wake {
  asio::steady_timer timer;
  bool pending = false;

  void notify() {
    pending = true;
    timer.cancel();
  }
};

// Feeds what the client sends to the session until the session wants no more, the client ends
// the connection, or a read deadline passes. When the session ends the connection itself, this
// waits for the writer to send what is left (the race ends it then).
asio::awaitable<void> read_loop(tcp::socket& socket, Http2Session& session, const Limits& limits,
                                Wake& wake) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    deadline.expires_after(session.established() ? std::chrono::milliseconds(limits.read_timeout)
                                                 : limits.http2_settings_timeout);
    auto read = socket.async_read_some(asio::buffer(buffer), kTuple) || deadline.async_wait(kTuple);
    const auto outcome = co_await std::move(read);
    if (outcome.index() == 1) {
      if (!session.established()) {
        session.terminate(NGHTTP2_SETTINGS_TIMEOUT);
        break;
      }
      if (session.idle()) {
        session.terminate(NGHTTP2_NO_ERROR);
        break;
      }
      continue;  // a stream is open: its client may well be quiet
    }
    const auto [ec, size] = std::get<0>(outcome);
    if (ec) co_return;
    const bool more = session.receive(std::string_view(buffer.data(), size));
    wake.notify();
    if (!more) break;
  }
  wake.notify();
  asio::steady_timer never(executor, kNever);
  co_await never.async_wait(kTuple);
}

asio::awaitable<bool> write_all(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// Writes whatever the session has to send, then sleeps until woken; ends once the session is
// done both ways, or a write fails or is not taken in time.
asio::awaitable<void> write_loop(tcp::socket& socket, Http2Session& session, const Limits& limits,
                                 Wake& wake) {
  for (;;) {
    wake.pending = false;
    for (;;) {
      const std::string out = session.take_output();
      if (out.empty()) break;
      auto sent = within(write_all(socket, out), limits.stream_write_timeout,
                         [&socket] { close_socket(socket); });
      const auto done = co_await std::move(sent);
      if (!done.value_or(false)) co_return;
    }
    if (!session.wants_read() && !session.wants_write()) co_return;
    if (wake.pending) continue;
    wake.timer.expires_at(kNever);
    co_await wake.timer.async_wait(kTuple);
  }
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string already_read,
                                  std::shared_ptr<Http2Session> session, Limits limits) {
  const auto executor = co_await asio::this_coro::executor;
  Wake wake{asio::steady_timer(executor, kNever)};
  session->on_output([&wake] { wake.notify(); });
  const bool more = already_read.empty() || session->receive(already_read);
  if (more) {
    auto both =
        read_loop(socket, *session, limits, wake) || write_loop(socket, *session, limits, wake);
    co_await std::move(both);
  } else {
    co_await write_loop(socket, *session, limits, wake);
  }
  // Ended by the server (a GOAWAY went out) rather than by the client going away.
  const bool ended_here = session->ended_here();
  session->close();
  if (ended_here && socket.is_open()) co_await drain(socket);
  close_socket(socket);
}

}  // namespace brask::server::http
