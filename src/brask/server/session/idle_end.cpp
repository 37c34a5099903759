/*
 * Ends sessions fed from outside that have gone quiet. A timer loop wakes every
 * idle_check_interval(idle) and holds a shared lock on the store only long enough to collect the
 * idle running sessions. It then ends each of them, outside that lock, through end_idle_session.
 * The store handle and the filter are held by value for as long as the loop runs.
 */
#include "brask/server/session/idle_end.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brask/server/session/external.h"

namespace brask::server::session {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Bounds for the check interval. For an idle time of 100 ms, a tenth is 10 ms, which is raised to
// 50 ms. For two hours, a tenth is 720 s, which is lowered to 60 s.
constexpr milliseconds kShortestCheck{50};
constexpr milliseconds kLongestCheck{60'000};

using IdleRun = std::pair<std::string, std::shared_ptr<ExternalRun>>;

// The running sessions fed from outside whose last feed is `idle` ago or more.
asio::awaitable<std::vector<IdleRun>> find_idle(const SessionStore& store, milliseconds idle,
                                                const IdleFilter& which) {
  std::vector<IdleRun> found;
  const auto now = std::chrono::steady_clock::now();
  auto sessions = co_await store->lock_shared();
  // Only the search runs under the shared lock; the endings below run after this coroutine has
  // returned and let the lock go.
  for (const auto& [id, record] : *sessions) {
    // A session qualifies only if it is fed from outside, still running, quiet for at least
    // `idle`, and taken by the filter when one is set. An empty filter takes every such session.
    if (record.external && record.status == SessionStatus::Running &&
        now - record.external->last_fed() >= idle && (!which || which(record))) {
      found.emplace_back(id, record.external);
    }
  }
  co_return found;
}

}  // namespace

milliseconds idle_check_interval(milliseconds idle) {
  return std::clamp(idle / 10, kShortestCheck, kLongestCheck);
}

asio::awaitable<void> end_idle_sessions(SessionStore store, milliseconds idle, IdleFilter which) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(idle_check_interval(idle));
    // A wait that fails or is cancelled, as when the executor shuts down, ends the loop.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto finding = find_idle(store, idle, which);  // named: no temporary across the co_await
    const auto idle_runs = co_await std::move(finding);
    // Each ending is awaited before the next one starts, in the order the sessions were found.
    for (const auto& [id, run] : idle_runs) {
      auto ending = end_idle_session(store, id, run, idle);
      co_await std::move(ending);
    }
  }
}

}  // namespace brask::server::session
