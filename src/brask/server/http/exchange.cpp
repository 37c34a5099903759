/*
 * Turns what a Beast parser read into the server's request, decides which failed reads and which
 * heads earn a client error, and writes an answer back as HTTP/1.x text. Limits go on the parser
 * before a read; a failed read is mapped by the error-code `refusal_for`, a read head is vetted by
 * the other `refusal_for` and `expects_continue`, and `to_request` converts it. `wire_response`
 * serializes the Response that dispatch produced.
 */
#include "brask/server/http/exchange.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace bhttp = boost::beast::http;

// The items of a comma-separated header value, without the spaces around them.
std::vector<std::string_view> list_items(std::string_view list) {
  // Splits on every comma and keeps empty items: "a, ,b," gives "a", "", "b" and ""; an empty list
  // gives one empty item.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    auto item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    items.push_back(item);
    start = end + 1;
  }
  return items;
}

bool equals_lower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

bool has_token(std::string_view list, std::string_view lower_token) {
  return std::ranges::any_of(
      list_items(list), [&](std::string_view item) { return equals_lower(item, lower_token); });
}

// Whether every Transfer-Encoding line of the head, taken together, names chunked and nothing
// else (the one coding this server reads); true also when there is none.
bool only_chunked(const BeastRequest& head) {
  // Codings are counted across all lines, so "chunked, chunked" or two "chunked" lines fail, and
  // so does an empty value, whose one empty item is not "chunked".
  std::size_t codings = 0;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto line = first; line != last; ++line) {
    for (const auto coding : list_items(line->value())) {
      if (++codings > 1 || !equals_lower(coding, "chunked")) return false;
    }
  }
  return true;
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
  // Errors outside Beast's HTTP category (timeouts, resets, socket errors) and a clean or
  // truncated end close silently; only that category's parse errors are answered.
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

std::optional<Response> refusal_for(const BeastRequest& head) {
  const bool coded = head.count(bhttp::field::transfer_encoding) > 0;
  // Transfer-Encoding decides the framing, so a coding this server cannot read, or a
  // Content-Length beside it, leaves the body's end ambiguous.
  if (coded && (!only_chunked(head) || head.count(bhttp::field::content_length) > 0)) {
    return with_cors(Response::text(400, std::string(texts::kErrBadTransferCoding)));
  }
  const auto hosts = head.count(bhttp::field::host);
  // Beast stores version 1.1 as 11, so an HTTP/1.0 request may omit Host, but no request may send
  // two.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) {
    return with_cors(Response::text(400, std::string(texts::kErrHostHeader)));
  }
  return std::nullopt;
}

bool expects_continue(const BeastRequest& head) {
  return head.version() >= 11 && has_token(head[bhttp::field::expect], "100-continue");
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
    // Repeated fields join into one value with ", " in arrival order, under the lowercased name.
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
  // Only the non-default is sent: HTTP/1.1 keeps the connection alive unless told "close", and
  // HTTP/1.0 closes unless told "keep-alive".
  const std::string_view connection =
      version >= 11 ? (keep_alive ? "" : "close") : (keep_alive ? "keep-alive" : "");
  // The constants cover the fixed text around each value: 16 for "HTTP/1.x ", the status digits, a
  // space and CRLF; 20 plus 4 for "Content-Length: ", its CRLF and the blank line; 16 for
  // "Content-Type: " and CRLF; 4 per field; 14 for "Connection: " and CRLF.
  std::size_t size = 16 + reason.size() + 20 + length.size() + 4;
  if (!response.content_type.empty()) size += 16 + response.content_type.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  for (const auto& [name, value] : response.trailers) size += name.size() + value.size() + 4;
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
  // No chunked trailer section is written, so trailers go out as ordinary header lines before the
  // body.
  for (const auto& [name, value] : response.trailers) line(name, value);
  if (!connection.empty()) line("Connection", connection);
  line("Content-Length", length);
  wire.append("\r\n");
  if (!head_only) wire.append(response.body);
  return wire;
}

}  // namespace brask::server::http
