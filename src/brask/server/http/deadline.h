#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brask::server::http {
namespace detail {

template <typename T>
inline constexpr bool kIsVariant = false;
template <typename... Ts>
inline constexpr bool kIsVariant<std::variant<Ts...>> = true;

template <typename GiveUp>
boost::asio::awaitable<void> expire(boost::asio::steady_timer& timer, GiveUp& give_up) {
  co_await timer.async_wait(boost::asio::use_awaitable);
  give_up();
}

}  // namespace detail

// Runs `op` against a deadline, as a race of the two. When `limit` passes first, `give_up`
// runs at once: it must make `op` end (closing the transport does), since the race waits for the
// loser. Gives `op`'s value, or nothing when the time ran out.
template <typename T, typename GiveUp>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit,
                                                GiveUp give_up) {
  // The awaitable operators flatten a variant result into the race's own variant.
  static_assert(!detail::kIsVariant<T>, "wrap a variant result before racing it");
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto race = std::move(op) || detail::expire(timer, give_up);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace brask::server::http
