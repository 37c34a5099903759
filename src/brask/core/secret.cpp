#include "brask/core/secret.h"

#include <cstddef>

namespace brask::core {

bool same_secret(std::string_view presented, std::string_view secret) {
  if (secret.empty()) return false;
  // Every byte of `presented` is compared, whatever came before; the volatile accumulator keeps
  // the compiler from ending the loop at the first difference.
  volatile unsigned difference = presented.size() == secret.size() ? 0U : 1U;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    const auto a = static_cast<unsigned char>(presented[i]);
    const auto b = static_cast<unsigned char>(secret[i % secret.size()]);
    difference = difference | static_cast<unsigned>(a ^ b);
  }
  return difference == 0U;
}

}  // namespace brask::core
