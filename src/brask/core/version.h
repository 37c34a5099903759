#pragma once

#include <string_view>

namespace brask::core {

// The release of this build: the project version that CMakeLists.txt declares. The
// Python module and the server both report it from here.
std::string_view version();

}  // namespace brask::core
