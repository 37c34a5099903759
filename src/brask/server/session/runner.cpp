/*
 * Runs session work on a private thread pool and caps how many admitted runs are under way at
 * once. Each call to executor makes a new strand. admit either takes a slot under the mutex or
 * queues the run. The completion handler from start calls finished, which hands the slot to the
 * oldest waiting run or gives it back, keeping running_now_ equal to running_ for idle.
 */
#include "brask/server/session/runner.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace brask::server::session {
namespace {

namespace asio = boost::asio;

// hardware_concurrency may report 0, so the pool always gets at least one thread.
unsigned pool_size(unsigned wanted) {
  return wanted != 0 ? wanted : std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

Runner::Runner(RunLimits limits)
    : pool_(pool_size(limits.threads)),
      max_running_(std::max<std::size_t>(1, limits.max_running)) {}

Runner::~Runner() {
  stop();
}

asio::any_io_executor Runner::executor() {
  return asio::make_strand(pool_.get_executor());
}

asio::any_io_executor Runner::pool() {
  return pool_.get_executor();
}

bool Runner::admit(asio::awaitable<void> run) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (running_ >= max_running_) {
      waiting_.push_back(std::move(run));
      return false;
    }
    // The slot is counted under the lock, but the run is spawned only after the lock is let go.
    running_now_.set(++running_);
  }
  start(std::move(run));
  return true;
}

std::size_t Runner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t Runner::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

asio::awaitable<void> Runner::idle() const {
  const auto none = [](std::size_t count) { return count == 0; };
  co_await running_now_.wait_until(none);
}

void Runner::start(asio::awaitable<void> run) {
  // A run that throws has failed on its own; the slot is handed on all the same.
  asio::co_spawn(executor(), std::move(run), [this](const std::exception_ptr&) { finished(); });
}

void Runner::finished() {
  std::optional<asio::awaitable<void>> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty() || closed_) {
      running_now_.set(--running_);
      return;
    }
    // The freed slot passes straight to the oldest waiting run, so running_ does not change. With
    // max_running 8 and 8 under way, a ninth run waits; when one ends, it starts and the count
    // stays 8.
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  start(std::move(*next));
}

void Runner::close() {
  std::deque<asio::awaitable<void>> dropped;  // destroyed after the lock is let go
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(waiting_);
}

void Runner::stop() {
  close();
  {
    std::lock_guard lock(mutex_);
    // close runs on every call, but only the first call stops and joins the pool, so the
    // destructor after an explicit stop does nothing more.
    if (stopped_) return;
    stopped_ = true;
  }
  pool_.stop();
  pool_.join();
}

}  // namespace brask::server::session
