#include "brask/server/session/live_events.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brask/core/event_json.h"

namespace brask::server::session {
namespace {

namespace asio = boost::asio;

// Takes the subscription's item, or the outcome of racing it against a timer: the race's variant
// holds the item's alternatives directly (the awaitable operators flatten variants), with
// std::monostate for the timer.
template <typename Item>
LiveItem live_item(const Item& item) {
  if (const auto* event = std::get_if<core::SharedEvent>(&item)) {
    // An event that cannot be written goes out as an empty message.
    return {LiveItem::Kind::Event, core::event_to_json_text(**event).value_or(""), 0};
  }
  if (const auto* lagged = std::get_if<async::Lagged>(&item)) {
    return {LiveItem::Kind::Lagged, {}, lagged->skipped};
  }
  static_assert(std::variant_size_v<Item> >= 3);
  return {LiveItem::Kind::Closed, {}, 0};
}

}  // namespace

asio::awaitable<LiveItem> next_live_item(EventReceiver& events,
                                         std::optional<std::chrono::steady_clock::duration> quiet) {
  if (!quiet) {
    const auto item = co_await events.recv();
    co_return live_item(item);
  }
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *quiet);
  auto race = events.recv() || timer.async_wait(asio::use_awaitable);
  const auto first = co_await std::move(race);
  if (std::holds_alternative<std::monostate>(first))
    co_return LiveItem{LiveItem::Kind::Quiet, {}, 0};
  co_return live_item(first);
}

}  // namespace brask::server::session
