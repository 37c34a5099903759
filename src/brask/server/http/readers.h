#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/json_read.h"
#include "brask/server/http/message.h"

// Request readers. Each either gives the handler its typed input or the client-error answer that
// the connection sends instead of running the handler.
namespace brask::server::http {

template <typename T>
using Read = std::expected<T, Response>;

// A Content-Type's media type, lower case, without its parameters ("application/json").
std::string media_type(std::string_view content_type);

// The body as JSON: 415 unless the content type is application/json (or a +json type),
// 400 for text that is not JSON (including invalid UTF-8) or nests deeper than core::kMaxJsonDepth.
[[nodiscard]] Read<nlohmann::json> read_json_body(const Request& request);

// Text as JSON, for messages that are not request bodies; nullopt for text that is not JSON or
// nests deeper than core::kMaxJsonDepth.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// Percent-decoding of one path segment ('+' stays '+'); nullopt-like failure for a malformed
// escape or a result that is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string_view> percent_decode(std::string_view text,
                                                                          bool plus_is_space);

// The query string as decoded name/value pairs in order; 400 when a pair cannot be decoded.
[[nodiscard]] Read<std::vector<std::pair<std::string, std::string>>> read_query_pairs(
    const Request& request);

// The query string as a map of texts (a repeated name keeps its last value).
[[nodiscard]] Read<std::map<std::string, std::string>> read_query_map(const Request& request);

// The query string read into the named optional text parameters; 400 when one of them is given
// twice. Other names are ignored.
[[nodiscard]] Read<std::map<std::string, std::string>> read_query_fields(
    const Request& request, std::initializer_list<std::string_view> names);

// A count given in the query (`?limit=50`): nullopt when absent; 400 when it is given twice or is
// not a non-negative decimal integer. Counts past what the server could hold are read as its
// largest count.
[[nodiscard]] Read<std::optional<std::size_t>> read_query_count(const Request& request,
                                                                std::string_view name);

// A text given in the query that must be one of `choices`: nullopt when absent; 400 naming the
// choices when it is given twice or is none of them.
[[nodiscard]] Read<std::optional<std::string>> read_query_choice(
    const Request& request, std::string_view name, std::span<const std::string_view> choices);

// A yes-or-no given in the query: "true" or "false" ("1" and "0" too); nullopt when absent; 400
// for anything else or when given twice.
[[nodiscard]] Read<std::optional<bool>> read_query_flag(const Request& request,
                                                        std::string_view name);

// The path parameters of a route match, decoded; 400 when one cannot be decoded.
[[nodiscard]] Read<Params> read_path_params(
    const Request& request, const std::vector<std::pair<std::string, std::string>>& raw);

}  // namespace brask::server::http
