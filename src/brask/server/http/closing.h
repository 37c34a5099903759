#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// Ending a connection from the server's side, for both wire protocols.
namespace brask::server::http {

// Shuts the socket both ways and closes it; errors are of no interest by then.
void close_socket(boost::asio::ip::tcp::socket& socket);

// Ends the sending side, then reads and drops what the client still sends, for a moment (a
// second, 4 MiB at most), before the caller closes: closing with unread input resets the
// connection, and the client could lose the last answer (an error, a GOAWAY) just written.
boost::asio::awaitable<void> drain(boost::asio::ip::tcp::socket& socket);

}  // namespace brask::server::http
