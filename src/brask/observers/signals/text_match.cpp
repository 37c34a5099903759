#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

std::size_t find_words(std::string_view text, std::string_view lower_pattern, std::size_t from) {
  if (lower_pattern.empty() || lower_pattern.size() > text.size()) return std::string_view::npos;
  const char first = lower_pattern.front();
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  for (std::size_t at = from; at + lower_pattern.size() <= text.size(); ++at) {
    if (text[at] != first && text[at] != first_upper) continue;
    std::size_t i = 1;
    while (i < lower_pattern.size() && ascii_lower(text[at + i]) == lower_pattern[i]) ++i;
    if (i != lower_pattern.size()) continue;
    const bool starts_word =
        !is_word_char(lower_pattern.front()) || at == 0 || !is_word_char(text[at - 1]);
    const std::size_t end = at + lower_pattern.size();
    const bool ends_word =
        !is_word_char(lower_pattern.back()) || end == text.size() || !is_word_char(text[end]);
    if (starts_word && ends_word) return at;
  }
  return std::string_view::npos;
}

}  // namespace brask::observers::signals
