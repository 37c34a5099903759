/*
 * Turns a parsed request into the server's answer, whatever the wire protocol. `answer` consults
 * the router's access layer first, then `route` tries the preflight answer, a matched route
 * (handler or WebSocket hand-off), an unknown gRPC method, 405 and the fallback, in that order.
 * Handlers run through `run_handler`, which turns an escaping std::exception into a logged 500.
 * Cross-origin headers are added before any gRPC conversion, and that conversion keeps them.
 */
#include "brask/server/http/dispatch.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/server/http/cors.h"
#include "brask/server/http/grpc.h"
#include "brask/server/http/readers.h"
#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

// Ignores case only in `text`: `lower` must already be lowercase and the same length, so "HTTPS"
// equals "https" but "http" does not equal "https".
bool equals_lower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::string origin_form(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const auto scheme = target.substr(0, scheme_end);
  if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return std::string(target);
  const auto rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return "/";
  std::string origin;
  if (rest[path_start] == '?') origin = "/";
  origin.append(rest.substr(path_start));
  return origin;
}

// Runs a handler; an escaping exception is a server fault, answered 500 without ending the
// server.
boost::asio::awaitable<Response> run_handler(const Handler& handler, Context& context) {
  try {
    co_return co_await handler(context);
  } catch (const std::exception& e) {
    core::logger(core::kLogServer)
        ->error(fmt::runtime(texts::kLogHandlerFailed), core::log_value(e.what()));
  }
  co_return Response::text(500, std::string(texts::kErrServerFault));
}

boost::asio::awaitable<Answer> route(const Router& router, const Request& request,
                                     WebSocketUpgrade upgrade) {
  if (is_preflight(request)) co_return Answer{preflight_response()};
  auto match = router.match(request.method, request.path);
  if (auto* found = std::get_if<Router::Found>(&match)) {
    auto params = read_path_params(request, found->raw_params);
    // A path parameter that its reader refuses is answered with the reader's own error response,
    // and the handler does not run.
    if (!params) co_return Answer{std::move(params.error())};
    if (const auto* socket_handler = std::get_if<SocketHandler>(found->target)) {
      switch (upgrade) {
        case WebSocketUpgrade::requested:
          // An empty response with the socket handler: the caller hands the connection over
          // instead of writing a reply.
          co_return Answer{{}, socket_handler};
        case WebSocketUpgrade::not_requested:
          co_return Answer{Response::text(400, std::string(texts::kErrNotUpgrade))};
        case WebSocketUpgrade::unavailable:
          break;
      }
      co_return Answer{Response::text(400, std::string(texts::kErrWebSocketNeedsHttp1))};
    }
    Context context{request, std::move(*params)};
    auto answered = co_await run_handler(std::get<Handler>(*found->target), context);
    co_return Answer{std::move(answered)};
  }
  // A gRPC method the server does not have; the page the fallback serves means nothing to it.
  if (grpc::is_grpc(request)) {
    co_return Answer{grpc::failure(grpc::Code::unimplemented, texts::kErrUnknownGrpcMethod)};
  }
  // Checked after the gRPC test, so a gRPC call to a known path with the wrong method gets
  // unimplemented rather than 405.
  if (auto* refused = std::get_if<Router::MethodNotAllowed>(&match)) {
    Response response;
    response.status = 405;
    response.headers.emplace_back("allow", refused->allow);
    co_return Answer{std::move(response)};
  }
  Context context{request, {}};
  auto answered = co_await run_handler(*std::get<Router::Fallback>(match).handler, context);
  co_return Answer{std::move(answered)};
}

}  // namespace

// Example: "/a?b=1" gives path "/a" and query "b=1"; "/a" and "/a?" both give an empty query; only
// the first '?' splits, so any later one stays in the query.
void set_target(Request& request, std::string_view target) {
  const std::string origin = origin_form(target);
  const auto q = origin.find('?');
  request.path = origin.substr(0, q);
  request.query = q == std::string::npos ? std::string() : origin.substr(q + 1);
}

boost::asio::awaitable<Answer> answer(const Router& router, const Request& request,
                                      WebSocketUpgrade upgrade) {
  const Access& access = router.access();
  const bool grpc_call = grpc::is_grpc(request);
  // Runs before routing, so a refused request never reaches the preflight answer or any handler.
  auto refused = access.refusal(request, upgrade == WebSocketUpgrade::requested);
  if (refused) {
    access.add_cors_headers(request, *refused);
    if (grpc_call) refused = grpc::from_http(std::move(*refused));
    co_return Answer{std::move(*refused)};
  }
  auto answered = co_await route(router, request, upgrade);
  // An upgrade hands the connection away and writes no response, so no headers are added to it.
  if (answered.upgrade == nullptr) access.add_cors_headers(request, answered.response);
  // Whatever answered a gRPC call (a reader's refusal, a handler's fault), its client reads a
  // gRPC status.
  if (grpc_call) answered.response = grpc::from_http(std::move(answered.response));
  co_return answered;
}

Response with_cors(Response response) {
  add_cors_headers(response);
  return response;
}

void log_task_escape(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    core::logger(core::kLogServer)
        ->error(fmt::runtime(texts::kLogConnectionFailed), core::log_value(e.what()));
  }
}

}  // namespace brask::server::http
