#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>

#include "brask/server/session/runner.h"

// A runner that starts nothing, shared by every input: a mock session created by an input stays
// pending, so all that it causes happens on the fuzzer's thread, in order, and the next input
// starts from the same place. Its pool has one thread, where external and hook sessions' feeds
// run as in the server.
inline std::shared_ptr<brask::server::session::Runner> closed_runner() {
  static const auto runs = [] {
    auto made =
        std::make_shared<brask::server::session::Runner>(brask::server::session::RunLimits{1, 1});
    made->close();
    return made;
  }();
  return runs;
}

// How long a handler may wait for work handed to the runner's pool (a hook call's or an external
// session's feed runs there, on a thread of its own): far longer than any feed of one input takes.
inline constexpr auto kPoolPatience = std::chrono::seconds(5);

// Declared after an input's io_context: on leaving, waits until the pool has finished all it was
// handed. A feed's last steps on the pool (handing its answer back) still reach into the
// io_context, which must outlive them. The pool has one thread, so a marker posted now runs after
// them.
class PoolDrain {
 public:
  PoolDrain() = default;
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;
  ~PoolDrain() {
    std::promise<void> drained;
    boost::asio::post(closed_runner()->pool(), [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
};
