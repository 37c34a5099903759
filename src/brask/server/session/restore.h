#pragma once

#include <cstddef>
#include <memory>

#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"
#include "brask/store/store.h"

namespace brask::server::session {

// What a restart brought back.
struct Restored {
  std::size_t sessions = 0;
  std::size_t resumed = 0;      // runs fed from outside that take events again
  std::size_t interrupted = 0;  // runs of the built-in agent that did not survive the stop
};

// Puts every session `store` keeps back into `sessions` (not yet shared), with the same ids,
// items and numbers, and makes the map write through to `store` from here on. A session fed from
// outside that was running gets its run rebuilt by replaying its events; a run of the built-in
// agent that was under way becomes "interrupted". Fails as the store's load does.
std::expected<Restored, store::OpenError> restore_sessions(
    const std::shared_ptr<store::Store>& store, SessionMap& sessions, Runner& runs);

}  // namespace brask::server::session
