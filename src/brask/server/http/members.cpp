/*
 * Reads typed members out of a parsed JSON request body without throwing. Each helper looks the
 * name up through find_member, which answers null for a non-object body or an absent name. A
 * member of the wrong type counts as absent, so the result falls back to nullopt, an empty list or
 * the caller's default.
 */
#include "brask/server/http/members.h"

#include <algorithm>
#include <cmath>

namespace brask::server::http {

const nlohmann::json* find_member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto found = body.find(name);
  return found == body.end() ? nullptr : &*found;
}

std::optional<std::string> optional_text_member(const nlohmann::json& body, std::string_view name) {
  const auto* member = find_member(body, name);
  if (member != nullptr && member->is_string()) return member->get<std::string>();
  return std::nullopt;
}

std::string text_member(const nlohmann::json& body, std::string_view name,
                        std::string_view otherwise) {
  auto text = optional_text_member(body, name);
  return text ? std::move(*text) : std::string(otherwise);
}

std::vector<std::string> text_list_member(const nlohmann::json& body, std::string_view name) {
  std::vector<std::string> texts;
  const auto* member = find_member(body, name);
  if (member == nullptr || !member->is_array()) return texts;
  for (const auto& element : *member) {
    // Elements that are not strings are skipped, so ["a", 1, "b"] yields {"a", "b"}.
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<std::uint64_t> count_member(const nlohmann::json& body, std::string_view name) {
  const auto* member = find_member(body, name);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  // "-0" reads as a signed zero; it is still not negative.
  if (member->is_number_integer() && member->get<std::int64_t>() == 0) return 0;
  // Negative integers, fractions and non-numbers all give nullopt.
  return std::nullopt;
}

std::uint32_t clamped_member(const nlohmann::json& body, std::string_view name, std::uint32_t low,
                             std::uint32_t high, std::uint32_t otherwise) {
  const auto* member = find_member(body, name);
  if (member == nullptr || !member->is_number()) return otherwise;
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, low, high));
  }
  // A signed value is clamped as int64 before narrowing, so -5 with low 1 gives 1 rather than a
  // wrapped huge value.
  if (member->is_number_integer()) {
    const auto value = member->get<std::int64_t>();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, low, high));
  }
  // Fractions are truncated toward zero before clamping: with range 1..5, 7.9 gives 5 and 2.6
  // gives 2.
  const double value = std::trunc(member->get<double>());
  return static_cast<std::uint32_t>(
      std::clamp(value, static_cast<double>(low), static_cast<double>(high)));
}

}  // namespace brask::server::http
