#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Which tool calls a person approves before they run: glob patterns on "Tool:argument", such as
// "Bash:git push*" or "Write:*.env". The argument is the one that says what the call does (a
// shell command, a file path, a URL); a call with none of those is matched by its input's JSON
// text. A pattern without a colon names a tool: every call of it is held.
namespace brask::server::approvals {

inline constexpr std::size_t kMaxPatterns = 100;
inline constexpr std::size_t kMaxPatternBytes = 1024;

// Why a pattern cannot be used; nothing when it can.
std::optional<std::string> pattern_error(std::string_view pattern);
// The same for a whole list (its count, then each pattern).
std::optional<std::string> patterns_error(const std::vector<std::string>& patterns);

// "Tool:argument" of one call, as patterns see it.
std::string call_subject(std::string_view tool, const nlohmann::json& input);

// Glob match of the whole text: '*' any run of bytes, '?' one byte, anything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The first pattern that holds this call, if any.
std::optional<std::string> matching_pattern(const std::vector<std::string>& patterns,
                                            std::string_view tool, const nlohmann::json& input);

}  // namespace brask::server::approvals
