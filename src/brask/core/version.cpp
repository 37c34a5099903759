#include "brask/core/version.h"

// The build system defines BRASK_VERSION for this file alone, from the project version.
#ifndef BRASK_VERSION
#error "BRASK_VERSION must be defined by the build"
#endif

namespace brask::core {

std::string_view version() {
  return BRASK_VERSION;
}

}  // namespace brask::core
