/*
 * Checks approval patterns and matches tool calls against them. `call_subject` turns a call into
 * "Tool:argument". It uses the first string value under one of the `kMainArguments` keys, or else
 * the input's compact JSON. `matching_pattern` tries the patterns in list order with `glob_match`
 * and returns the first that matches. A pattern without a colon is tested against the tool name
 * alone, and one with a colon against the subject.
 */
#include "brask/server/approvals/patterns.h"

#include <fmt/format.h>

#include "brask/core/unicode.h"
#include "brask/observers/signals/loops.h"

namespace brask::server::approvals {
namespace {

constexpr std::string_view kEmpty =
    "approval pattern: empty; give Tool:argument, e.g. \"Bash:git push*\"";
constexpr std::string_view kTooLong = "approval pattern: longer than {} bytes";
constexpr std::string_view kNotText = "approval pattern: not UTF-8 text";
constexpr std::string_view kControl = "approval pattern: has a control character";
constexpr std::string_view kTooMany = "approval patterns: more than {}";

}  // namespace

// Checks run in order: empty, then byte length, then each code point must decode as UTF-8 and be
// neither below 0x20 nor DEL; "Bash:ls\t" fails as a control character because tab is 0x09.
std::optional<std::string> pattern_error(std::string_view pattern) {
  if (pattern.empty()) return std::string(kEmpty);
  if (pattern.size() > kMaxPatternBytes)
    return fmt::format(fmt::runtime(kTooLong), kMaxPatternBytes);
  for (std::size_t at = 0; at < pattern.size();) {
    const auto next = core::decode_utf8(pattern, at);
    if (!next) return std::string(kNotText);
    if (next->code_point < 0x20 || next->code_point == 0x7f) return std::string(kControl);
    at += next->length;
  }
  return std::nullopt;
}

std::optional<std::string> patterns_error(const std::vector<std::string>& patterns) {
  // The count is checked before any pattern, and only the first failing pattern's error is
  // returned.
  if (patterns.size() > kMaxPatterns) return fmt::format(fmt::runtime(kTooMany), kMaxPatterns);
  for (const auto& pattern : patterns) {
    if (auto error = pattern_error(pattern)) return error;
  }
  return std::nullopt;
}

std::string call_subject(std::string_view tool, const nlohmann::json& input) {
  if (input.is_object()) {
    // The order of `kMainArguments` decides which argument is used when an input has several; a
    // key whose value is not a string is passed over.
    for (const auto key : observers::signals::kMainArguments) {
      const auto at = input.find(key);
      if (at != input.end() && at->is_string()) {
        return fmt::format("{}:{}", tool, at->get_ref<const std::string&>());
      }
    }
  }
  // Any input that is not an object, or has no string main argument, is matched as compact JSON:
  // tool "T" with {"n":1} gives T:{"n":1}.
  return fmt::format("{}:{}", tool,
                     input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative, with one backtrack point: linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  // Position of the last '*' seen in the pattern; npos until there is one, and then a mismatch
  // fails at once.
  std::size_t star = std::string_view::npos;
  // Text position where the bytes taken by the last '*' end; it grows by one on each retry.
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // A '*' first matches no bytes; the pattern moves past it while the text stays put.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star takes one more byte and matching resumes just after
      // it. Pattern "a*c" on "abc": a matches; star at 1, resume 1; 'c' against 'b' fails, so t
      // becomes 2 and p becomes 2; 'c' matches, giving true.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the pattern's end match nothing, so "git*" matches "git".
  return p == pattern.size();
}

std::optional<std::string> matching_pattern(const std::vector<std::string>& patterns,
                                            std::string_view tool, const nlohmann::json& input) {
  // With no patterns the subject is never built.
  if (patterns.empty()) return std::nullopt;
  const auto subject = call_subject(tool, input);
  for (const auto& pattern : patterns) {
    // "Bash" holds every Bash call, whatever its input; "Bash:git*" is tested against the subject,
    // such as "Bash:git push".
    const bool whole_tool = pattern.find(':') == std::string::npos;
    if (whole_tool ? glob_match(pattern, tool) : glob_match(pattern, subject)) return pattern;
  }
  return std::nullopt;
}

}  // namespace brask::server::approvals
