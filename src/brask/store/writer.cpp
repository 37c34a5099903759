#include "brask/store/writer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <utility>

#include "brask/core/log.h"
#include "brask/core/time.h"
#include "brask/store/texts.h"

namespace brask::store {
namespace {

// Writes one commit takes at most: a flood is committed in several groups, so that no one waits
// for all of it.
constexpr std::size_t kMaxGroup = 20'000;
// How long the writer waits before it tries a failed commit again: short at first (a database
// that restarts is back soon), doubling up to the longest wait.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLongestRetry = std::chrono::milliseconds(1000);

// The writes a thread holds back while a HeldWrites lives, by store.
struct HeldBack {
  Writer* store;
  std::vector<Write> writes;
};
thread_local bool t_holding = false;
thread_local std::vector<HeldBack> t_held;

}  // namespace

struct Writer::SweepRequest {
  std::promise<std::vector<std::string>> ids;
};

Writer::~Writer() {
  stop();
}

void Writer::start() {
  thread_ = std::thread([this] { write_loop(); });
}

void Writer::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t Writer::put_session(SessionRow row) {
  return queue(PutSession{std::move(row)});
}

std::uint64_t Writer::append(List list, std::string_view session_id, std::uint64_t number,
                             std::string body) {
  return queue(Append{list, std::string(session_id), number, std::move(body)});
}

std::uint64_t Writer::forget(std::string_view session_id) {
  return queue(Forget{std::string(session_id)});
}

std::uint64_t Writer::put_setting(std::string_view name, std::string body) {
  return queue(PutSetting{std::string(name), std::move(body)});
}

std::uint64_t Writer::last_ticket() const {
  std::lock_guard guard(mutex_);
  return queued_;
}

boost::asio::awaitable<bool> Writer::committed(std::uint64_t ticket) {
  const auto failures_before = progress_.get().failures;
  const auto reached = co_await progress_.wait_until([ticket, failures_before](const Progress& p) {
    return p.committed >= ticket || p.failures > failures_before;
  });
  co_return reached.committed >= ticket;
}

std::vector<std::string> Writer::sweep() {
  auto request = std::make_shared<SweepRequest>();
  auto answer = request->ids.get_future();
  {
    std::lock_guard guard(mutex_);
    if (stopping_) return {};
    sweeps_.push_back(request);
  }
  wake_.notify_all();
  return answer.get();
}

StoreFigures Writer::figures() const {
  StoreFigures figures;
  figures.commits = commits_.load(std::memory_order_relaxed);
  figures.failed_commits = failed_commits_.load(std::memory_order_relaxed);
  figures.writable = writable();
  figures.retention_removed = retention_removed_.load(std::memory_order_relaxed);
  figures.bytes = bytes();
  return figures;
}

std::uint64_t Writer::queue_unit(std::vector<Write> writes) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard guard(mutex_);
    queued_ += writes.size();
    ticket = queued_;
    units_.push_back(std::move(writes));
  }
  wake_.notify_one();
  return ticket;
}

std::uint64_t Writer::queue(Write write) {
  if (t_holding) {
    auto held = std::ranges::find(t_held, this, &HeldBack::store);
    if (held == t_held.end()) held = t_held.insert(held, HeldBack{this, {}});
    held->writes.push_back(std::move(write));
    return 0;  // the caller waits for `last_ticket` once the unit is queued
  }
  std::vector<Write> unit;
  unit.push_back(std::move(write));
  return queue_unit(std::move(unit));
}

void Writer::write_loop() {
  Group group;  // taken from the queue, not yet committed
  std::uint64_t group_last = 0;
  auto retry = kFirstRetry;
  for (;;) {
    std::vector<std::shared_ptr<SweepRequest>> sweeps;
    {
      std::unique_lock guard(mutex_);
      if (!group.empty()) {
        // The last commit failed: try again after a while, or at once when stopping.
        wake_.wait_for(guard, retry, [this] { return stopping_; });
        retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
      } else {
        retry = kFirstRetry;
        wake_.wait(guard, [this] { return stopping_ || !units_.empty() || !sweeps_.empty(); });
      }
      // Whole units only: a unit is committed with all its writes or not at all.
      while (!units_.empty() && group.size() < kMaxGroup) {
        auto& unit = units_.front();
        group_last += unit.size();
        std::ranges::move(unit, std::back_inserter(group));
        units_.pop_front();
      }
      sweeps.swap(sweeps_);
      if (stopping_ && units_.empty() && (group.empty() || !writable())) {
        for (auto& request : sweeps) request->ids.set_value({});
        return;
      }
    }
    if (!group.empty()) commit_group(group, group_last);
    for (auto& request : sweeps)
      request->ids.set_value(writable() ? sweep_now() : std::vector<std::string>{});
  }
}

Done Writer::apply(const Write& write,
                   std::map<std::pair<std::size_t, std::string>, std::uint64_t>& newest) {
  if (const auto* put = std::get_if<PutSession>(&write)) return put_row(put->row);
  if (const auto* item = std::get_if<Append>(&write)) {
    auto& last = newest[{static_cast<std::size_t>(item->list), item->session_id}];
    last = std::max(last, item->number);
    return insert_item(item->list, item->session_id, item->number, item->body);
  }
  if (const auto* setting = std::get_if<PutSetting>(&write))
    return put_setting_row(setting->name, setting->body);
  const auto& gone = std::get<Forget>(write);
  for (std::size_t k = 0; k < kLists; ++k) newest.erase({k, gone.session_id});
  return delete_session(gone.session_id);
}

Done Writer::write_group(const Group& group) {
  if (auto begun = begin(); !begun) {
    rollback();
    return begun;
  }
  std::map<std::pair<std::size_t, std::string>, std::uint64_t> newest;
  auto done = [&]() -> Done {
    for (const auto& write : group) {
      if (auto r = apply(write, newest); !r) return r;
    }
    // Each list keeps its newest items only, as the record in memory does.
    const auto cap = options_.max_items_per_list;
    for (const auto& [key, last] : newest) {
      if (last <= cap) continue;
      if (auto r = trim_items(static_cast<List>(key.first), key.second, last - cap); !r) return r;
    }
    return commit();
  }();
  if (!done) rollback();
  return done;
}

void Writer::commit_group(Group& group, std::uint64_t group_last) {
  const auto written = write_group(group);
  const auto log = core::logger(core::kLogStore);
  if (!written) {
    failed_commits_.fetch_add(1, std::memory_order_relaxed);
    // Said once per spell of failures, not once per try.
    if (writable_.exchange(false)) {
      log->error("{} path={} error={}", texts::kLogWritesFailing, core::log_value(path()),
                 core::log_value(written.error()));
    }
    auto progress = progress_.get();
    ++progress.failures;
    progress_.set(progress);
    return;
  }
  group.clear();
  commits_.fetch_add(1, std::memory_order_relaxed);
  if (!writable_.exchange(true))
    log->info("{} path={}", texts::kLogWritesBack, core::log_value(path()));
  auto progress = progress_.get();
  progress.committed = group_last;
  progress_.set(progress);
}

std::string Writer::retention_cutoff() const {
  const auto cutoff = core::utc_now() - std::chrono::hours(24) * options_.retention_days;
  return core::format_rfc3339_z(std::chrono::time_point_cast<core::Timestamp::duration>(cutoff));
}

std::int64_t Writer::size_sweep_take(std::int64_t finished) {
  // A tenth of the finished sessions, oldest first, per sweep: the size is looked at again on the
  // next one.
  return std::max<std::int64_t>(1, finished / 10);
}

// The sessions the backend picks, deleted with their rows in one transaction.
std::vector<std::string> Writer::sweep_now() {
  auto ids = pick_swept();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return ids;
  Group group;
  for (const auto& id : ids) group.push_back(Forget{id});
  if (!write_group(group)) return {};
  retention_removed_.fetch_add(ids.size(), std::memory_order_relaxed);
  after_sweep();
  core::logger(core::kLogStore)->info("{} removed={}", texts::kLogRetention, ids.size());
  return ids;
}

HeldWrites::HeldWrites() : outermost_(!t_holding) {
  t_holding = true;
}

HeldWrites::~HeldWrites() {
  if (!outermost_) return;
  t_holding = false;
  auto held = std::exchange(t_held, {});
  for (auto& [store, writes] : held) {
    if (!writes.empty()) store->queue_unit(std::move(writes));
  }
}

}  // namespace brask::store
