#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Plain ASCII text matching for the signals: the patterns they look for are all ASCII, so no text
// needs a full Unicode lower-casing.
namespace brask::observers::signals {

inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text);

// The first occurrence of `lower_pattern` (lower case) at or after `from`, ignoring ASCII letter
// case, that stands as whole words (no word character just before or after it); npos if none.
std::size_t find_words(std::string_view text, std::string_view lower_pattern, std::size_t from = 0);

inline bool contains_words(std::string_view text, std::string_view lower_pattern) {
  return find_words(text, lower_pattern) != std::string_view::npos;
}

}  // namespace brask::observers::signals
