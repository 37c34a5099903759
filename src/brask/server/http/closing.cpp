/*
 * Ends connections from the server's side: drain half-closes the socket, then discards incoming
 * bytes until a one-second deadline closes it.
 */
#include "brask/server/http/closing.h"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brask/server/http/deadline.h"

namespace brask::server::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<bool> read_and_drop(tcp::socket& socket) {
  std::array<char, 4096> scratch{};
  // Stops on a read error, at end of stream, or once at least 4 MiB have been counted.
  for (std::size_t total = 0; total < 4 * 1024 * 1024;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
  co_return true;
}

}  // namespace

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> drain(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // If the second runs out first, closing the socket fails the pending read, so read_and_drop ends
  // and the race can finish.
  co_await within(read_and_drop(socket), std::chrono::seconds(1),
                  [&socket] { close_socket(socket); });
}

}  // namespace brask::server::http
