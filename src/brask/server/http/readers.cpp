/*
 * Turns request parts into typed values for handlers, or into the ready 400 or 415 answer that
 * replaces the handler's run. All query readers build on read_query_pairs, which splits on '&' and
 * '=' and percent-decodes through percent_decode. read_query_fields keeps only the wanted names
 * and refuses a repeat of any of them. The count, choice and flag readers each ask it for their
 * one name, so a repeated parameter is always a 400 there. Path parameters from a route match are
 * decoded with the same percent_decode, but there '+' stays '+'.
 */
#include "brask/server/http/readers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "brask/core/json_read.h"
#include "brask/core/unicode.h"
#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

// Returns -1 for any character that is not a hex digit, which percent_decode treats as a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the text one code point at a time, using each decoded length to find the next start; an
// empty text passes.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto next = core::decode_utf8(text, i);
    if (!next) return false;
    i += next->length;
  }
  return true;
}

// "application/vnd.api+json; charset=utf-8" passes, while "text/json" and "application/jsonx" do
// not.
bool is_json_content_type(std::string_view value) {
  const auto lower = media_type(value);
  const auto slash = lower.find('/');
  if (slash == std::string::npos || lower.substr(0, slash) != "application") return false;
  const auto sub = std::string_view(lower).substr(slash + 1);
  return sub == "json" || sub.ends_with("+json");
}

// Digits a count in the query may have: far more than any count means, few enough to bound the
// work.
constexpr std::size_t kMaxQueryCountText = 64;

Response query_error(std::string_view detail) {
  return Response::text(400, fmt::format(fmt::runtime(texts::kErrBadQuery), detail));
}

}  // namespace

// Only spaces are trimmed and only ASCII A-Z are lowered, so "  Text/Plain ; q=1" gives
// "text/plain". Without a ';' the whole value is kept.
std::string media_type(std::string_view content_type) {
  auto mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  while (!mime.empty() && mime.front() == ' ') mime.remove_prefix(1);
  std::string lower;
  for (char c : mime) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

Read<nlohmann::json> read_json_body(const Request& request) {
  // The type is checked before the body, so a request with valid JSON under another type is still
  // 415.
  if (!is_json_content_type(request.header("content-type"))) {
    return std::unexpected(Response::text(415, std::string(texts::kErrNotJsonType)));
  }
  auto read = core::read_json(request.body);
  if (read) return std::move(*read);
  if (read.error().too_deep) {
    return std::unexpected(
        Response::text(400, fmt::format(fmt::runtime(texts::kErrTooDeep), core::kMaxJsonDepth)));
  }
  return std::unexpected(
      Response::text(400, fmt::format(fmt::runtime(texts::kErrBadJson), read.error().detail)));
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  // The failure detail is dropped; callers only learn that the text was not usable JSON.
  auto read = core::read_json(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<std::string, std::string_view> percent_decode(std::string_view text,
                                                            bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the '%'. In "a%4" (size 3, i = 1), i + 2 is not below
      // 3, so hi is -1. lo is looked at only when hi is valid, so text[i + 2] is never read past
      // the end.
      const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
      if (lo < 0) return std::unexpected(texts::kErrBadEscape);
      // Two hex digits make one byte: "%41" gives 4 * 16 + 1 = 65.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // UTF-8 is checked on the decoded result as a whole. A multi-byte character escaped byte by byte
  // passes, while a lone byte that starts no valid sequence fails.
  if (!is_utf8(out)) return std::unexpected(texts::kErrBadUtf8);
  return out;
}

Read<std::vector<std::pair<std::string, std::string>>> read_query_pairs(const Request& request) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = request.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    // Empty pairs from "a=1&&b=2" or a trailing '&' are skipped. A pair with no '=' gets an empty
    // value, so "?debug" gives ("debug", "").
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // Both halves are decoded before either is checked, and a bad name is reported before a bad
    // value.
    if (!name) return std::unexpected(query_error(name.error()));
    if (!value) return std::unexpected(query_error(value.error()));
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

Read<std::map<std::string, std::string>> read_query_map(const Request& request) {
  auto pairs = read_query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::map<std::string, std::string> map;
  // Later pairs overwrite earlier ones, so "?a=1&a=2" maps a to "2".
  for (auto& [name, value] : *pairs) map[name] = std::move(value);
  return map;
}

Read<std::map<std::string, std::string>> read_query_fields(
    const Request& request, std::initializer_list<std::string_view> names) {
  auto pairs = read_query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::map<std::string, std::string> fields;
  for (auto& [name, value] : *pairs) {
    bool wanted = false;
    for (auto n : names) wanted = wanted || n == name;
    // Unwanted names are dropped before the duplicate check, so they may repeat freely; only
    // wanted names must be unique.
    if (!wanted) continue;
    if (fields.contains(name)) {
      return std::unexpected(
          query_error(fmt::format(fmt::runtime(texts::kErrDuplicateQuery), name)));
    }
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

Read<std::optional<std::size_t>> read_query_count(const Request& request, std::string_view name) {
  auto fields = read_query_fields(request, {name});
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto found = fields->find(std::string(name));
  if (found == fields->end()) return std::nullopt;
  const auto& text = found->second;
  // An empty value ("?limit="), more than 64 characters, or any non-digit ("-1", "+5", "1.5") is
  // refused. The message echoes at most 40 characters of the value.
  if (text.empty() || text.size() > kMaxQueryCountText ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(
        query_error(fmt::format(fmt::runtime(texts::kErrNotACount), name, text.substr(0, 40))));
  }
  std::size_t count = 0;
  for (char c : text) {
    const auto digit = static_cast<std::size_t>(c - '0');
    // Checked before multiplying, so count * 10 + digit never wraps. A value past the largest
    // size_t, such as twenty 9s on a 64-bit build, saturates to that largest value instead of
    // being refused.
    if (count > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return std::numeric_limits<std::size_t>::max();
    }
    count = count * 10 + digit;
  }
  return count;
}

Read<std::optional<std::string>> read_query_choice(const Request& request, std::string_view name,
                                                   std::span<const std::string_view> choices) {
  auto fields = read_query_fields(request, {name});
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto found = fields->find(std::string(name));
  if (found == fields->end()) return std::nullopt;
  // The match is exact and case-sensitive.
  if (std::find(choices.begin(), choices.end(), found->second) != choices.end()) {
    return found->second;
  }
  std::string listed;
  for (const auto choice : choices) {
    // For choices {"asc", "desc"} the message lists "asc", "desc", each in quotes.
    listed += (listed.empty() ? "\"" : ", \"") + std::string(choice) + "\"";
  }
  return std::unexpected(query_error(
      fmt::format(fmt::runtime(texts::kErrNotAChoice), name, listed, found->second.substr(0, 40))));
}

Read<std::optional<bool>> read_query_flag(const Request& request, std::string_view name) {
  auto fields = read_query_fields(request, {name});
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto found = fields->find(std::string(name));
  if (found == fields->end()) return std::nullopt;
  const auto& text = found->second;
  // Only these four exact spellings count; "TRUE", "yes" or an empty value give 400.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::unexpected(
      query_error(fmt::format(fmt::runtime(texts::kErrNotAFlag), name, text.substr(0, 40))));
}

Read<Params> read_path_params(const Request& request,
                              const std::vector<std::pair<std::string, std::string>>& raw) {
  Params params;
  for (const auto& [name, text] : raw) {
    // In path segments '+' is a literal '+', unlike in the query. The error names the whole raw
    // request path.
    auto decoded = percent_decode(text, false);
    if (!decoded) {
      return std::unexpected(Response::text(
          400, fmt::format(fmt::runtime(texts::kErrBadPath), request.path, decoded.error())));
    }
    params.emplace(name, std::move(*decoded));
  }
  return params;
}

}  // namespace brask::server::http
