#include "brask/server/http/exchange.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace bhttp = boost::beast::http;

bool has_token(std::string_view list, std::string_view lower_token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    auto item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == lower_token.size() &&
        std::equal(item.begin(), item.end(), lower_token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

void apply_limits(RequestParser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
}

bool asks_for_h2c(const Request& request) {
  return has_token(request.header("upgrade"), "h2c") && request.headers.contains("http2-settings");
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
  // Written straight into one string, sized first: this runs once per answer, and a serializer
  // with a stream in between cost a dozen allocations each time.
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  const auto length = std::to_string(response.body.size());
  const std::string_view connection =
      version >= 11 ? (keep_alive ? "" : "close") : (keep_alive ? "keep-alive" : "");
  std::size_t size = 16 + reason.size() + 20 + length.size() + 4;
  if (!response.content_type.empty()) size += 16 + response.content_type.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  if (!connection.empty()) size += 14 + connection.size();
  if (!head_only) size += response.body.size();

  std::string wire;
  wire.reserve(size);
  const auto line = [&wire](std::string_view name, std::string_view value) {
    wire.append(name).append(": ").append(value).append("\r\n");
  };
  wire.append("HTTP/1.").append(1, static_cast<char>('0' + version % 10)).append(1, ' ');
  wire.append(std::to_string(response.status)).append(1, ' ').append(reason).append("\r\n");
  if (!response.content_type.empty()) line("Content-Type", response.content_type);
  for (const auto& [name, value] : response.headers) line(name, value);
  if (!connection.empty()) line("Connection", connection);
  line("Content-Length", length);
  wire.append("\r\n");
  if (!head_only) wire.append(response.body);
  return wire;
}

}  // namespace brask::server::http
