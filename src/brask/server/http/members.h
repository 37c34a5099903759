#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Readers of one member of a JSON request body. Routes are lenient with members: a missing or
// ill-typed member gives the route's default, never an error, and a body that is not an object
// has no members at all.
namespace brask::server::http {

// The member's text when it is a JSON string, else `otherwise`.
std::string text_member(const nlohmann::json& body, std::string_view name,
                        std::string_view otherwise);

// The member's text when it is a JSON string, else nullopt (for members whose absence matters).
std::optional<std::string> optional_text_member(const nlohmann::json& body, std::string_view name);

// The member's string elements in order when it is an array (other elements skipped), else none.
std::vector<std::string> text_list_member(const nlohmann::json& body, std::string_view name);

// The member when it is a JSON integer that is not negative (fractions do not count), else nullopt.
std::optional<std::uint64_t> count_member(const nlohmann::json& body, std::string_view name);

// Any JSON number, truncated towards zero and clamped into [low, high]; any other type gives
// `otherwise`.
std::uint32_t clamped_member(const nlohmann::json& body, std::string_view name, std::uint32_t low,
                             std::uint32_t high, std::uint32_t otherwise);

// The member itself, or nullptr when the body is not an object or lacks it.
const nlohmann::json* find_member(const nlohmann::json& body, std::string_view name);

}  // namespace brask::server::http
