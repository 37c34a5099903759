#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "brask/core/error.h"

namespace brask::core {

// A 128-bit identifier. `new_v4` makes random version-4 ones; text is lower-case hyphenated.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Random bits from a fast per-thread generator: for ids that only need to be unique. Its
  // outputs give its state away, so anyone who sees enough of these ids can predict the next.
  static Uuid new_v4();
  // Random bits straight from the operating system's cryptographic source (getrandom), for
  // secrets such as API keys. A system call each; fails only if the source is unavailable.
  [[nodiscard]] static Result<Uuid> new_v4_secure();
  // The version-4 UUID made of 16 random bytes: their version and variant bits are overwritten.
  static Uuid v4_from_random(std::array<std::uint8_t, 16> bytes);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Shorthand for the text of a fresh version-4 UUID.
std::string new_uuid_text();

}  // namespace brask::core
