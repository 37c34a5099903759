#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brask/server/http/http2_session.h"
#include "brask/server/http/limits.h"

namespace brask::server::http {

// What a client that speaks HTTP/2 from its first byte ("prior knowledge") sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection on `socket` until either side ends it. `already_read` holds the
// bytes the connection read before it knew it was HTTP/2. Reads wait at most
// `limits.http2_settings_timeout` until the connection is set up, then `limits.read_timeout`
// while no stream is open (the connection is then closed with a GOAWAY); every write must be
// taken within `limits.stream_write_timeout`.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket,
                                         std::string already_read,
                                         std::shared_ptr<Http2Session> session, Limits limits);

}  // namespace brask::server::http
