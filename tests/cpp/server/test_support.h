#pragma once

// Runs a handler or any other coroutine to its end from a test, on the server's kind of runtime.
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace brask::server::test_support {

// Runs a coroutine to completion on a two-thread runtime, as the server does.
template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(boost::asio::make_strand(context), std::move(work),
                                    boost::asio::use_future);
  std::thread helper([&] { context.run(); });
  context.run();
  helper.join();
  return done.get();
}

}  // namespace brask::server::test_support
