#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brask/server/http/message.h"

// Handing a request to the server that drives its session, and its answer back to the client as
// that server gave it. Servers reach each other over plain HTTP on their advertised addresses.
namespace brask::server::cluster {

// The header a forwarded request carries: the id of the server that forwarded it. A server does
// not forward such a request again.
inline constexpr std::string_view kForwardedBy = "x-brask-forwarded-by";

struct Peer {
  std::string host;
  std::string port;
};

// The host and port of an advertised address ("http://host:port", a path of "/" at most); why not
// otherwise.
std::expected<Peer, std::string> peer_from(std::string_view address);

// `/api/v1/sessions/{id}` and `tail` after it, the id percent-encoded as a path segment.
std::string session_path(std::string_view id, std::string_view tail);

// Why a forwarded request got no answer, and whether it was sent whole first: then the other
// server may have acted on it.
struct ForwardError {
  std::string message;
  bool sent = false;
};

// Sends `request` to `address` as it came (its method, target, body and end-to-end headers, the
// credential included), marked as forwarded by `server_id`, and answers the response; or why none
// came within `timeout`.
boost::asio::awaitable<std::expected<http::Response, ForwardError>> forward(
    std::string address, const http::Request& request, std::string server_id,
    std::chrono::milliseconds timeout);

}  // namespace brask::server::cluster
