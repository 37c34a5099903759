#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "brask/server/http/message.h"

// gRPC's framing over HTTP/2, for the unary methods the server takes: length-prefixed messages in
// the body, the answer's message in DATA and its status in trailers.
namespace brask::server::http::grpc {

// The gRPC status codes the server answers with.
enum class Code : std::uint8_t {
  ok = 0,
  unknown = 2,
  invalid_argument = 3,
  permission_denied = 7,
  resource_exhausted = 8,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  unauthenticated = 16,
};

// Whether the request is a gRPC call: content type application/grpc, or application/grpc+<codec>.
bool is_grpc(const Request& request);

// One message of a body as sent: its compressed flag and its bytes (compressed when flagged).
struct Message {
  bool compressed = false;
  std::string_view payload;
};

struct FramingError {
  Code code;
  std::string message;
};

// The messages of a request body, each a 1-byte compressed flag, a 4-byte big-endian length and
// that many bytes. Refuses a body cut inside a message (invalid_argument), a flag other than 0
// or 1 (invalid_argument) and a message declared longer than `max_message` (resource_exhausted).
[[nodiscard]] std::expected<std::vector<Message>, FramingError> split_messages(
    std::string_view body, std::size_t max_message);

// `payload` as one uncompressed length-prefixed message.
std::string frame(std::string_view payload);

// A successful call: `payload` as the one answer message, then grpc-status 0.
Response success(std::string_view payload);
// A failed call: no message, its status and percent-encoded `message` ("Trailers-Only").
Response failure(Code code, std::string_view message);
// An HTTP answer made for a gRPC caller (a refusal of the access layer, a body over the limit, a
// handler's fault) as the failure a gRPC client reads: its status mapped to a code, its error
// text kept. An answer that already carries grpc-status is returned as it is.
Response from_http(Response response);

// grpc-message's encoding: bytes outside printable ASCII, and '%', as %XX.
std::string percent_encode(std::string_view text);

}  // namespace brask::server::http::grpc
