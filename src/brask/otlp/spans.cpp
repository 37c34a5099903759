#include "brask/otlp/spans.h"

#include <algorithm>

namespace brask::otlp {

const nlohmann::json* find_attribute(const Attributes& attributes, std::string_view key) {
  // Spans carry tens of attributes at most: a scan beats building an index per span.
  for (const auto& [name, value] : attributes) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

bool all_zero(std::string_view hex) {
  return std::ranges::all_of(hex, [](char c) { return c == '0'; });
}

}  // namespace brask::otlp
