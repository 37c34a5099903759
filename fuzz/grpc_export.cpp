// gRPC Export calls' bodies: the framing splits them into whole messages or refuses them, and the
// OTLP reader (gzip-flagged messages, the protobuf decoder) either reads a batch that maps to
// events or answers a failing gRPC status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brask/server/http/grpc.h"
#include "brask/server/http/otlp_reader.h"
#include "otlp_decode.h"

namespace {

namespace http = brask::server::http;

std::string_view status_of(const http::Response& response) {
  for (const auto& [name, value] : response.trailers) {
    if (name == "grpc-status") return value;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kMaxMessage = 1 << 16;
  const auto split = http::grpc::split_messages(bytes, kMaxMessage);
  if (split) {
    // Whole messages only: framed again, they are the body.
    std::string rebuilt;
    for (const auto& message : *split) {
      FUZZ_CHECK(message.payload.size() <= kMaxMessage);
      auto framed = http::grpc::frame(message.payload);
      if (message.compressed) framed[0] = '\x01';
      rebuilt += framed;
    }
    FUZZ_CHECK(rebuilt == bytes);
  } else {
    FUZZ_CHECK(!split.error().message.empty());
  }

  http::Request request;
  request.method = "POST";
  request.headers["content-type"] = "application/grpc";
  request.headers["grpc-encoding"] = "gzip";
  request.body = std::string(bytes);
  const auto read = http::read_otlp_grpc(request);
  if (read) {
    check_batch(read->batch);
    const auto answer = http::otlp_success(read->encoding, {});
    FUZZ_CHECK(status_of(answer) == "0");
  } else {
    FUZZ_CHECK(!status_of(read.error()).empty() && status_of(read.error()) != "0");
  }
  return 0;
}
