// The server's second outgoing request (beside alert webhooks): kept to this file so few
// translation units compile Beast's client side.
#include "brask/server/cluster/forward.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace brask::server::cluster {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kNotHttp = "expected http://host:port, got \"{}\"";
constexpr std::string_view kStep = "{} {}: {}";
// An answer larger than this is not taken (the routes forwarded answer small documents).
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{64} << 20;

// Headers that belong to one connection, not to the request: never passed on.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "connection",        "keep-alive", "proxy-connection", "te",  "trailer",
    "transfer-encoding", "upgrade",    "content-length",   "host"};

// The answer's headers passed back; the rest (security, CORS, the server's own) this server adds.
constexpr std::array<std::string_view, 4> kPassedBack = {"retry-after", "location",
                                                         "content-disposition", "cache-control"};

// Compared case-sensitively, so only lower-case names match the list. Names starting with ':'
// (HTTP/2 pseudo-headers) are dropped as well.
bool hop_by_hop(std::string_view name) {
  return name.starts_with(':') || std::ranges::find(kHopByHop, name) != kHopByHop.end();
}

// Beast's timeout error reads "timed out" and any other error gives its own message. `sent`
// records whether the whole request had been written before the failure.
std::unexpected<ForwardError> failed(std::string_view step, std::string_view address,
                                     const boost::system::error_code& error, bool sent = false) {
  return std::unexpected(ForwardError{
      fmt::format(fmt::runtime(kStep), step, address,
                  error == beast::error::timeout ? std::string("timed out") : error.message()),
      sent});
}

}  // namespace

std::expected<Peer, std::string> peer_from(std::string_view address) {
  const auto bad = [address] {
    return std::unexpected(fmt::format(fmt::runtime(kNotHttp), address));
  };
  if (!address.starts_with(kHttp)) return bad();
  auto rest = address.substr(kHttp.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // A '/', '?', '#' or '@' left at this point means a path, query, fragment or user info, and the
  // address is refused.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return bad();
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  auto host = rest.substr(0, colon);
  const auto port = rest.substr(colon + 1);
  unsigned number = 0;
  // from_chars must consume the whole port, so "80x", "0" and "65536" are refused. The port keeps
  // its original text: "080" stays "080".
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535)
    return bad();
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return bad();
  return Peer{std::string(host), std::string(port)};
}

std::string session_path(std::string_view id, std::string_view tail) {
  std::string path = "/api/v1/sessions/";
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      path += c;
    } else {
      path += fmt::format("%{:02X}", byte);
    }
  }
  return path.append(tail);
}

// Runs in order: parse the address, resolve it, build the outgoing request, then connect, write
// and read. The answer is then cut down to the headers this server passes back.
asio::awaitable<std::expected<http::Response, ForwardError>> forward(
    std::string address, const http::Request& request, std::string server_id,
    std::chrono::milliseconds timeout) {
  auto peer = peer_from(address);
  // An unusable address fails before anything is sent, so `sent` keeps its false default.
  if (!peer) co_return std::unexpected(ForwardError{peer.error()});
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(peer->host, peer->port, as_tuple(use_awaitable));
  if (resolve_error) co_return failed("resolve", address, resolve_error);

  bhttp::request<bhttp::string_body> out;
  out.method_string(request.method);
  out.target(request.query.empty() ? request.path : request.path + "?" + request.query);
  out.version(11);
  for (const auto& [name, value] : request.headers) {
    if (!hop_by_hop(name)) out.set(name, value);
  }
  // The client's Host was dropped by hop_by_hop, and this one names the peer instead.
  out.set(bhttp::field::host, peer->host + ":" + peer->port);
  out.set(kForwardedBy, server_id);
  // One request per connection: the socket is shut down once the answer has been read.
  out.set(bhttp::field::connection, "close");
  out.body() = request.body;
  // Sets Content-Length from the copied body, replacing the client's header that was dropped.
  out.prepare_payload();

  beast::tcp_stream stream(executor);
  // One deadline covers connect, write and read together; resolving happens before it and is not
  // bounded by it.
  stream.expires_after(timeout);
  auto [connect_error, endpoint] =
      co_await stream.async_connect(endpoints, as_tuple(use_awaitable));
  if (connect_error) co_return failed("connect", address, connect_error);
  auto [write_error, written] = co_await bhttp::async_write(stream, out, as_tuple(use_awaitable));
  if (write_error) co_return failed("write", address, write_error);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // An answer over the limit fails the read, which reports `sent` as true.
  parser.body_limit(kMaxAnswerBytes);
  auto [read_error, read] =
      co_await bhttp::async_read(stream, buffer, parser, as_tuple(use_awaitable));
  // Sent whole: the other server may have acted on it before it failed to answer.
  if (read_error) co_return failed("read", address, read_error, true);
  beast::error_code ignored;
  // Shutdown errors are ignored because the answer is already parsed.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

  auto answer = parser.release();
  http::Response response;
  response.status = answer.result_int();
  // Names are lower-cased before comparison, so "Content-Type" or "Retry-After" match in any case.
  // Content-Type goes into its own field, the listed headers are passed back, and all others are
  // dropped.
  for (const auto& field : answer) {
    const auto name = std::string(field.name_string());
    std::string lower(name.size(), '\0');
    std::ranges::transform(name, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "content-type") {
      response.content_type = std::string(field.value());
    } else if (std::ranges::find(kPassedBack, lower) != kPassedBack.end()) {
      response.headers.emplace_back(std::move(lower), std::string(field.value()));
    }
  }
  response.body = std::move(answer.body());
  co_return response;
}

}  // namespace brask::server::cluster
