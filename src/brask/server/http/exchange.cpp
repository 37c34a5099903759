#include "brask/server/http/exchange.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "brask/core/log.h"
#include "brask/server/http/cors.h"
#include "brask/server/http/readers.h"
#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace bhttp = boost::beast::http;

bool equals_lower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

// The request target in origin form. A proxy-style absolute-form target ("http://host/a?b") is
// routed by its path and query like "/a?b".
std::string origin_form(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const auto scheme = target.substr(0, scheme_end);
  if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return std::string(target);
  const auto rest = target.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos) return "/";
  if (rest[path_start] == '?') return "/" + std::string(rest.substr(path_start));
  return std::string(rest.substr(path_start));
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
                                     bool is_upgrade) {
  if (is_preflight(request)) co_return Answer{preflight_response()};
  auto match = router.match(request.method, request.path);
  if (auto* found = std::get_if<Router::Found>(&match)) {
    auto params = read_path_params(request, found->raw_params);
    if (!params) co_return Answer{std::move(params.error())};
    if (const auto* socket_handler = std::get_if<SocketHandler>(found->target)) {
      if (is_upgrade) co_return Answer{{}, socket_handler};
      co_return Answer{Response::text(400, std::string(texts::kErrNotUpgrade))};
    }
    Context context{request, std::move(*params)};
    auto answered = co_await run_handler(std::get<Handler>(*found->target), context);
    co_return Answer{std::move(answered)};
  }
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

void apply_limits(RequestParser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
}

std::optional<Response> refusal_for(const boost::beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  Response refused;
  if (ec == bhttp::error::body_limit) {
    refused = Response::text(413, std::string(texts::kErrBodyTooLarge));
  } else if (ec == bhttp::error::header_limit) {
    refused = Response::text(431, std::string(texts::kErrHeadersTooLarge));
  } else {
    refused = Response::text(400, std::string(texts::kErrBadRequest));
  }
  add_cors_headers(refused);
  return refused;
}

Request to_request(const BeastRequest& in) {
  Request out;
  out.method = std::string(in.method_string());
  const std::string target = origin_form(in.target());
  const auto q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string::npos) out.query = target.substr(q + 1);
  for (const auto& field : in) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto [it, fresh] = out.headers.emplace(std::move(name), std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  out.body = in.body();
  return out;
}

boost::asio::awaitable<Answer> answer(const Router& router, const Request& request,
                                      bool is_upgrade) {
  auto answered = co_await route(router, request, is_upgrade);
  if (answered.upgrade == nullptr) add_cors_headers(answered.response);
  co_return answered;
}

std::string wire_response(const Response& response, unsigned version, bool keep_alive,
                          bool head_only) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
  if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.keep_alive(keep_alive);
  std::ostringstream wire;
  if (head_only) {
    out.content_length(response.body.size());
    wire << out.base();
    return wire.str();
  }
  out.body() = response.body;
  out.prepare_payload();
  wire << out;
  return wire.str();
}

}  // namespace brask::server::http
