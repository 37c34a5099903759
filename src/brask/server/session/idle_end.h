#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "brask/server/session/store.h"

namespace brask::server::session {

// How often the idle sessions are looked for: a tenth of the idle time, between 50 ms and a
// minute, so that a session ends at most that long after its idle time is up.
std::chrono::milliseconds idle_check_interval(std::chrono::milliseconds idle);

// Which sessions an idle end looks at; empty: every one fed from outside.
using IdleFilter = std::function<bool(const SessionState&)>;

// Ends the running sessions fed from outside (those `which` takes) that have had no event for
// `idle` (see `end_idle_session`), looking every `idle_check_interval(idle)`. Runs until its
// executor stops.
boost::asio::awaitable<void> end_idle_sessions(SessionStore store, std::chrono::milliseconds idle,
                                               IdleFilter which = {});

}  // namespace brask::server::session
