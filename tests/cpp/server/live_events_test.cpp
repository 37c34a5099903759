#include "brask/server/session/live_events.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/core/event_json.h"

namespace brask::server::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = LiveItem::Kind;

template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context context;
  auto done = asio::co_spawn(context, std::move(work), asio::use_future);
  context.run();
  return done.get();
}

core::SharedEvent thinking() {
  return std::make_shared<const core::AgentEvent>(core::event::ThinkingStart{"a", core::utc_now()});
}

// The receive and the quiet timer race each other: a quiet spell gives Quiet and loses nothing,
// an item that is there or comes first is passed on, and so are the lag and the end.
TEST(LiveEvents, QuietSpellsLoseNoItem) {
  auto sender = async::make_broadcast<core::SharedEvent>(2);
  auto receiver = sender.subscribe();
  const auto event = thinking();
  const auto kinds = run([&]() -> asio::awaitable<std::vector<Kind>> {
    std::vector<Kind> seen;
    for (int round = 0; round < 3; ++round) {
      const auto quiet = co_await next_live_item(receiver, 20ms);
      seen.push_back(quiet.kind);
    }
    // Sent while nobody waits: the next call takes it at once.
    sender.send(event);
    const auto first = co_await next_live_item(receiver, 5s);
    seen.push_back(first.kind);
    EXPECT_EQ(first.text, core::event_to_json_text(*event).value());
    // Sent while a wait is on: the wait ends with it, long before its quiet time.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer later(executor, 20ms);
    later.async_wait([&](const boost::system::error_code&) { sender.send(event); });
    const auto second = co_await next_live_item(receiver, 5s);
    seen.push_back(second.kind);
    // Three sent into a ring of two: the oldest is lost and reported, then the rest comes.
    for (int i = 0; i < 3; ++i) sender.send(event);
    const auto lag = co_await next_live_item(receiver);
    seen.push_back(lag.kind);
    EXPECT_EQ(lag.skipped, 1U);
    for (int i = 0; i < 2; ++i) {
      const auto rest = co_await next_live_item(receiver, 5s);
      seen.push_back(rest.kind);
    }
    sender.reset();
    const auto end = co_await next_live_item(receiver, 5s);
    seen.push_back(end.kind);
    co_return seen;
  }());
  EXPECT_EQ(kinds,
            (std::vector<Kind>{Kind::Quiet, Kind::Quiet, Kind::Quiet, Kind::Event, Kind::Event,
                               Kind::Lagged, Kind::Event, Kind::Event, Kind::Closed}));
}

}  // namespace
}  // namespace brask::server::session
