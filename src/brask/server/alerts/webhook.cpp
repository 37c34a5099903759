// One HTTP POST of an alert: the only outgoing request the server makes. Kept to this file so
// few translation units compile Beast's client side.
#include "brask/server/alerts/webhook.h"

#include <openssl/ssl.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fmt/format.h>

#include "brask/core/version.h"

namespace brask::server::alerts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::as_tuple;
using asio::use_awaitable;
using Answer = std::expected<unsigned, std::string>;

constexpr std::string_view kStep = "{}: {}";
constexpr std::string_view kTimedOut = "timed out";
constexpr std::string_view kNoTlsName = "tls: the host name cannot be sent";
// A receiver's answer is read only for its status: a body beyond this is not waited for.
constexpr std::size_t kMaxResponseBytes = 64 * 1024;

std::unexpected<std::string> failed(std::string_view step, const boost::system::error_code& error) {
  const bool timed_out = error == beast::error::timeout;
  return std::unexpected(
      fmt::format(fmt::runtime(kStep), step, timed_out ? std::string(kTimedOut) : error.message()));
}

// The system's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR are honoured), peers
// verified, TLS 1.2 at least. Made once: a context is safe to share between connections.
ssl::context& client_tls() {
  static ssl::context context = [] {
    ssl::context made(ssl::context::tls_client);
    made.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    made.set_default_verify_paths();
    made.set_verify_mode(ssl::verify_peer);
    return made;
  }();
  return context;
}

http::request<http::string_body> request_for(const WebhookUrl& url, std::string body) {
  http::request<http::string_body> request{http::verb::post, url.target, 11};
  const bool default_port = url.port == (url.tls ? "443" : "80");
  const bool v6 = url.host.find(':') != std::string::npos;
  const auto host = v6 ? "[" + url.host + "]" : url.host;
  request.set(http::field::host, default_port ? host : host + ":" + url.port);
  request.set(http::field::user_agent, "brask_sdk/" + std::string(core::version()));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::connection, "close");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// Writes the request on `stream` and reads the answer's head: its status.
template <typename Stream>
asio::awaitable<Answer> exchange(Stream& stream, const http::request<http::string_body>& request) {
  auto [write_error, written] =
      co_await http::async_write(stream, request, as_tuple(use_awaitable));
  if (write_error) co_return failed("write", write_error);
  beast::flat_buffer buffer(kMaxResponseBytes);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBytes);
  auto [read_error, read] =
      co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
  if (read_error) co_return failed("read", read_error);
  co_return parser.get().result_int();
}

}  // namespace

asio::awaitable<Answer> post_json(WebhookUrl url, std::string body,
                                  std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // One deadline for the whole attempt: resolve, connect, handshake, write and read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer resolve_deadline(executor, deadline);
  resolve_deadline.async_wait([&resolver](const boost::system::error_code& error) {
    if (!error) resolver.cancel();
  });
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(url.host, url.port, as_tuple(use_awaitable));
  resolve_deadline.cancel();
  if (resolve_error) {
    co_return failed("resolve", resolve_error == asio::error::operation_aborted
                                    ? beast::error::timeout
                                    : resolve_error);
  }
  const auto request = request_for(url, std::move(body));

  if (!url.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    auto [connect_error, endpoint] =
        co_await stream.async_connect(endpoints, as_tuple(use_awaitable));
    if (connect_error) co_return failed("connect", connect_error);
    auto exchanging = exchange(stream, request);  // named: no temporary across the co_await
    auto answer = co_await std::move(exchanging);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return answer;
  }

  beast::ssl_stream<beast::tcp_stream> stream(executor, client_tls());
  beast::get_lowest_layer(stream).expires_at(deadline);
  // The name the certificate must carry, and the name the server is told (SNI).
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return std::unexpected(std::string(kNoTlsName));
  }
  auto [connect_error, endpoint] =
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, as_tuple(use_awaitable));
  if (connect_error) co_return failed("connect", connect_error);
  auto [handshake_error] =
      co_await stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
  if (handshake_error) co_return failed("tls", handshake_error);
  auto exchanging = exchange(stream, request);  // named, as above
  auto answer = co_await std::move(exchanging);
  // The receiver has answered: its close_notify is not waited for.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return answer;
}

}  // namespace brask::server::alerts
