#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brask/server/session/store.h"

namespace brask::server::session {

// The next thing a live stream of a session's events has to pass on.
struct LiveItem {
  enum class Kind : std::uint8_t { Event, Lagged, Closed, Quiet };
  Kind kind = Kind::Closed;
  std::string text;           // Event: the event message, in the event's own member order
  std::uint64_t skipped = 0;  // Lagged: events lost because the reader fell behind
};

// Waits for the subscription's next item, or, when `quiet` is given, at most that long (then
// Kind::Quiet). The receive and the timer race as two awaitables and the loser is cancelled; a
// cancelled receive leaves its item in the channel for the next call.
boost::asio::awaitable<LiveItem> next_live_item(
    EventReceiver& events, std::optional<std::chrono::steady_clock::duration> quiet = {});

}  // namespace brask::server::session
