// The query-string readers and the path-segment decoder, fed the same text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brask/server/http/readers.h"
#include "brask/server/http/router.h"
#include "check.h"

namespace {

namespace http = brask::server::http;

// Decoded text must be UTF-8: the JSON writer refuses anything else, so it serves as the judge.
bool is_utf8(const std::string& text) {
  // The JSON writer throws on bytes that are not valid UTF-8, so a dump that returns marks the
  // text as UTF-8; the dumped string itself is discarded.
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Turns every byte into an upper-case percent escape, plain letters and slashes included: "a/"
// becomes "%61%2F".
std::string escape_every_byte(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("%{:02X}", c);
  return out;
}

void check_query(const http::Request& request) {
  const auto pairs = http::read_query_pairs(request);
  const auto map = http::read_query_map(request);
  const auto fields = http::read_query_fields(request, {"type", "limit", "x"});
  // The pair list and the map read the same query, so they must fail together; when they do, all
  // three reads fail with 400.
  FUZZ_CHECK(pairs.has_value() == map.has_value());
  if (!pairs) {
    FUZZ_CHECK(!fields && pairs.error().status == 400 && map.error().status == 400);
    return;
  }
  // last holds what the map should hold, with a later value replacing an earlier one ("a=1&a=2"
  // gives a=2); seen counts each name.
  std::map<std::string, std::string> last;
  std::map<std::string, int> seen;
  for (const auto& [name, value] : *pairs) {
    FUZZ_CHECK(is_utf8(name) && is_utf8(value));
    last[name] = value;
    ++seen[name];
  }
  FUZZ_CHECK(*map == last);
  const bool repeated = seen["type"] > 1 || seen["limit"] > 1 || seen["x"] > 1;
  // The field reader succeeds just when none of its three names repeats, so "x=1&x=2" must be
  // refused.
  FUZZ_CHECK(fields.has_value() != repeated);
  if (!fields) {
    FUZZ_CHECK(fields.error().status == 400);
    return;
  }
  // at() throws if the fields hold a name the pairs lack, so this also checks that.
  for (const auto& [name, value] : *fields) FUZZ_CHECK(last.at(name) == value);
}

void check_path(const http::Request& request) {
  std::vector<std::pair<std::string, std::string>> raw;
  bool all_decode = true;
  for (auto segment : http::split_path(request.path)) {
    const auto decoded = http::percent_decode(segment, false);
    if (decoded) {
      FUZZ_CHECK(is_utf8(*decoded));
      // Escaping every byte of the result and decoding again gives the result back.
      const auto again = http::percent_decode(escape_every_byte(*decoded), false);
      FUZZ_CHECK(again && *again == *decoded);
    }
    all_decode = all_decode && decoded.has_value();
    // Each raw segment is named by its position (p0, p1 and so on), so the param reader is handed
    // every segment.
    raw.emplace_back(fmt::format("p{}", raw.size()), std::string(segment));
  }
  const auto params = http::read_path_params(request, raw);
  FUZZ_CHECK(params.has_value() == all_decode);
  if (!params) FUZZ_CHECK(params.error().status == 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request request;
  request.method = "GET";
  // The same bytes are read as the query and, behind a leading slash, as the path.
  request.query = std::string(text);
  request.path = "/" + std::string(text);
  check_query(request);
  check_path(request);
  return 0;
}
