/*
 * Measures nesting with a byte scan first and only then hands the text to nlohmann's parser,
 * reporting either refusal as a JsonReadError.
 */
#include "brask/core/json_read.h"

#include <algorithm>

namespace brask::core {

std::size_t json_text_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Quotes and backslashes are tracked, so brackets inside strings, even after an escaped
      // quote, do not count; {"a":["]"]} measures 2.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text) {
  if (json_text_depth(text) > kMaxJsonDepth) return std::unexpected(JsonReadError{true, {}});
  // The parser rejects ill-formed UTF-8 inside strings, and any stray byte outside them.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonReadError{false, e.what()});
  }
}

}  // namespace brask::core
