#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The one reader of JSON text from outside (request bodies, hook inputs, events), with the one
// nesting limit that every JSON value the system takes in is held to.
namespace brask::core {

// Arrays and objects nested deeper than this are refused. Everything that walks a JSON value
// (copies, comparisons, the writers, the event reader) recurses, so the limit bounds the stack
// any input can take; agents' events and hook inputs nest a few levels, far below it.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonReadError {
  bool too_deep = false;  // otherwise the text is not JSON (invalid UTF-8 included)
  std::string detail;     // the parser's own words, when it is not JSON
};

// The deepest nesting of arrays and objects in `text`, scanning outside strings: hostile input
// is measured before any tree is built.
std::size_t json_text_depth(std::string_view text);

// `text` as JSON; refused when it nests deeper than kMaxJsonDepth or is not JSON.
[[nodiscard]] std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text);

}  // namespace brask::core
