/*
 * Maps between gRPC's unary wire format and the server's plain responses. Requests are recognised
 * by content type, and their bodies are split into length-prefixed messages. Answers are built
 * either as one framed message with a grpc-status trailer or as a trailers-only failure, and
 * `from_http` converts any HTTP answer made for a gRPC caller.
 */
#include "brask/server/http/grpc.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brask/server/http/readers.h"

namespace brask::server::http::grpc {
namespace texts {
inline constexpr std::string_view kType = "application/grpc";
inline constexpr std::string_view kStatus = "grpc-status";
inline constexpr std::string_view kMessage = "grpc-message";
inline constexpr std::string_view kCutShort = "a message is cut short: {} of {} bytes";
inline constexpr std::string_view kBadFlag = "a message's compressed flag is {}, not 0 or 1";
inline constexpr std::string_view kTooLarge = "a message of {} bytes is over the limit of {}";
}  // namespace texts

namespace {

constexpr std::size_t kPrefix = 5;

// A status not listed, such as 418, maps to unknown (2); 413 and 431 both map to
// resource_exhausted (8).
Code code_for(unsigned status) {
  switch (status) {
    case 400:
      return Code::invalid_argument;
    case 401:
      return Code::unauthenticated;
    case 403:
    case 421:
      return Code::permission_denied;
    case 404:
    case 405:
      return Code::unimplemented;
    case 413:
    case 431:
      return Code::resource_exhausted;
    case 429:
    case 503:
      return Code::unavailable;
    case 500:
      return Code::internal;
    default:
      return Code::unknown;
  }
}

// The error text of an HTTP answer: its "error" member, or its text.
std::string error_text(const Response& response) {
  // A JSON body gives its string "error" member or nothing; a parse failure does not throw, and
  // its result is not an object, so it also gives empty.
  if (media_type(response.content_type) == "application/json") {
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      return body["error"].get<std::string>();
    }
    return {};
  }
  return response.body;
}

}  // namespace

bool is_grpc(const Request& request) {
  const auto type = media_type(request.header("content-type"));
  // Exactly application/grpc, or that followed directly by '+': "application/grpc+proto" matches,
  // "application/grpcx" does not.
  return type == texts::kType ||
         (type.starts_with(texts::kType) && type[texts::kType.size()] == '+');
}

std::expected<std::vector<Message>, FramingError> split_messages(std::string_view body,
                                                                 std::size_t max_message) {
  std::vector<Message> messages;
  // An empty body yields no messages; payloads are views into `body`'s bytes.
  while (!body.empty()) {
    if (body.size() < kPrefix) {
      return std::unexpected(
          FramingError{Code::invalid_argument,
                       fmt::format(fmt::runtime(texts::kCutShort), body.size(), kPrefix)});
    }
    const auto flag = static_cast<unsigned char>(body[0]);
    if (flag > 1) {
      return std::unexpected(
          FramingError{Code::invalid_argument, fmt::format(fmt::runtime(texts::kBadFlag), flag)});
    }
    std::size_t length = 0;
    for (std::size_t i = 1; i < kPrefix; ++i) {
      length = (length << 8) | static_cast<unsigned char>(body[i]);
    }
    // Checked before the payload's length, so an oversize declaration gets resource_exhausted even
    // when the body is also cut short.
    if (length > max_message) {
      return std::unexpected(
          FramingError{Code::resource_exhausted,
                       fmt::format(fmt::runtime(texts::kTooLarge), length, max_message)});
    }
    body.remove_prefix(kPrefix);
    if (body.size() < length) {
      return std::unexpected(
          FramingError{Code::invalid_argument,
                       fmt::format(fmt::runtime(texts::kCutShort), body.size(), length)});
    }
    // Example: 00 00 00 00 03 'a' 'b' 'c' yields one uncompressed message "abc" and leaves nothing
    // to read.
    messages.push_back({flag == 1, body.substr(0, length)});
    body.remove_prefix(length);
  }
  return messages;
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(kPrefix + payload.size());
  out.push_back('\0');
  // Example: "hi" becomes 00 00 00 00 02 'h' 'i'; the flag byte is always 0, so answers are never
  // marked compressed.
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.append(payload);
  return out;
}

Response success(std::string_view payload) {
  Response response = Response::bytes(texts::kType, frame(payload));
  response.trailers.emplace_back(texts::kStatus, "0");
  return response;
}

Response failure(Code code, std::string_view message) {
  Response response;
  response.content_type = texts::kType;
  response.trailers.emplace_back(texts::kStatus, std::to_string(static_cast<int>(code)));
  if (!message.empty()) response.trailers.emplace_back(texts::kMessage, percent_encode(message));
  return response;
}

Response from_http(Response response) {
  for (const auto& [name, value] : response.trailers) {
    // An answer already in gRPC form, such as one from `failure` or `success`, is returned
    // unchanged, so converting it again changes nothing.
    if (name == texts::kStatus) return response;
  }
  // Example: a 413 with JSON {"error":"too big"} becomes resource_exhausted (8) with grpc-message
  // "too big"; the original body and content type are dropped.
  auto answer = failure(code_for(response.status), error_text(response));
  // The access layer's cross-origin headers, and Retry-After, still hold.
  for (auto& header : response.headers) answer.headers.push_back(std::move(header));
  return answer;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: "50% é" becomes "50%25 %C3%A9"; the space stays because it is printable.
    if (byte < 0x20 || byte > 0x7E || byte == '%') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace brask::server::http::grpc
