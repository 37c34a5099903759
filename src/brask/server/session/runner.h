#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "brask/async/watch.h"

namespace brask::server::session {

// Mock runs under way at once; later ones wait, pending, in the order they came.
inline constexpr std::size_t kMaxRunningSessions = 8;

struct RunLimits {
  unsigned threads = 0;  // 0: one per core
  std::size_t max_running = kMaxRunningSessions;
};

// Where sessions do their work: a thread pool of their own, so that a run never takes the time
// of the threads that answer requests. Any session work may run here (`executor`); mock runs are
// also counted (`admit`), so that a flood of them waits its turn instead of sharing the CPU
// among all at once.
class Runner {
 public:
  explicit Runner(RunLimits limits = {});
  // Stops the pool; runs under way end where they are, and waiting ones never start.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // A strand of the pool: one session's work, in order, beside the other sessions'. Hold none
  // past the runner's life: a strand's end reaches into the pool.
  boost::asio::any_io_executor executor();
  // The pool itself, for work that keeps its own order; may be held past the runner's life (it
  // must not be used then).
  boost::asio::any_io_executor pool();

  // Starts `run` on a strand of the pool now when fewer than `max_running` admitted runs are under
  // way, else once an earlier one has ended. True when it started now. After `close`, nothing
  // starts any more.
  bool admit(boost::asio::awaitable<void> run);

  std::size_t running() const;
  std::size_t waiting() const;
  // Completes once no admitted run is under way.
  boost::asio::awaitable<void> idle() const;

  // Starts nothing more: waiting runs are dropped unstarted, later ones refused.
  void close();
  // Closes, stops the pool and joins its threads; idempotent. Runs still under way end where they
  // are, so callers first let them finish.
  void stop();

 private:
  void start(boost::asio::awaitable<void> run);
  void finished();

  boost::asio::thread_pool pool_;
  const std::size_t max_running_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  async::Watch<std::size_t> running_now_{0};  // `running_`, for those who wait on it
  std::deque<boost::asio::awaitable<void>> waiting_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace brask::server::session
