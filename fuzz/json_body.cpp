// The JSON body reader: content-type check, the nesting limit scanned before parsing, the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brask/server/http/readers.h"
#include "check.h"

namespace {

namespace http = brask::server::http;

std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
  }
  return 0;
}

// The first byte picks the content type, the rest is the body.
constexpr std::string_view kTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "application/problem+json",
    " Application/JSON ",
    "text/plain",
    "",
    "application/jsonx",
    "application/",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  http::Request request;
  request.method = "POST";
  const auto type = kTypes[data[0] % std::size(kTypes)];
  if (!type.empty()) request.headers.emplace("content-type", std::string(type));
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto read = http::read_json_body(request);
  const auto text = http::parse_json_text(request.body);
  if (!read) {
    FUZZ_CHECK(read.error().status == 400 || read.error().status == 415);
    FUZZ_CHECK(!read.error().body.empty());
    // A JSON type whose body the reader refuses is refused as text too, and the other way round.
    if (read.error().status == 400) FUZZ_CHECK(!text);
    return 0;
  }
  FUZZ_CHECK(text && *text == *read);
  FUZZ_CHECK(depth_of(*read) <= brask::core::kMaxJsonDepth);
  // What was accepted is written back as JSON that reads as the same value.
  const auto again = http::parse_json_text(read->dump());
  FUZZ_CHECK(again && *again == *read);
  return 0;
}
