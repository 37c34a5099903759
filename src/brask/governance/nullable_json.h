#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brask::governance {

// An optional text as JSON: the text, or null when absent.
inline nlohmann::json nullable_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace brask::governance
