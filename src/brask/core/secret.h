#pragma once

#include <string_view>

namespace brask::core {

// Whether `presented` equals `secret`, in a time that depends only on the length of `presented`:
// how far a guess matches never shows in how long the answer takes. An empty secret matches
// nothing.
bool same_secret(std::string_view presented, std::string_view secret);

}  // namespace brask::core
