#include "brask/server/http/free_memory.h"

#include <atomic>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brask::server::http {
namespace {

constexpr auto kLeastGap = std::chrono::seconds(1);

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
  static std::atomic<std::chrono::steady_clock::rep> last{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto before = last.load(std::memory_order_relaxed);
  const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLeastGap);
  if (before != 0 && now - before < gap.count()) return;
  // Only the thread that moved the mark trims; the others carry on at once.
  if (!last.compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
#endif
}

}  // namespace brask::server::http
