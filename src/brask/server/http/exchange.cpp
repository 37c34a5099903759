#include "brask/server/http/exchange.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace bhttp = boost::beast::http;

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
  if (ec == bhttp::error::body_limit) {
    return with_cors(Response::text(413, std::string(texts::kErrBodyTooLarge)));
  }
  if (ec == bhttp::error::header_limit) {
    return with_cors(Response::text(431, std::string(texts::kErrHeadersTooLarge)));
  }
  return with_cors(Response::text(400, std::string(texts::kErrBadRequest)));
}

Request to_request(const BeastRequest& in) {
  Request out;
  out.method = std::string(in.method_string());
  set_target(out, in.target());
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
