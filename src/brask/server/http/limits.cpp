#include "brask/server/http/limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace brask::server::http {
namespace {

// Taken for the open-file limit when the process has none.
constexpr std::size_t kUnlimitedFiles = 1 << 16;
constexpr std::size_t kFewestConnections = 16;

}  // namespace

std::size_t max_connections_for(std::size_t open_file_limit) {
  // Room for the listener, the runtimes' own descriptors, the log output and whatever the
  // embedding process holds: an eighth of the limit, at least 64.
  const std::size_t room = std::max<std::size_t>(64, open_file_limit / 8);
  const std::size_t left = open_file_limit > room ? open_file_limit - room : 0;
  return std::max(kFewestConnections, left);
}

std::size_t default_max_connections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return max_connections_for(kUnlimitedFiles);
  }
  return max_connections_for(static_cast<std::size_t>(limit.rlim_cur));
}

}  // namespace brask::server::http
