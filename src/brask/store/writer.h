#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brask/async/watch.h"
#include "brask/store/store.h"

// What every backend of the store shares: the queue of units, the writer thread that commits them
// in groups and tries a failed group again, the progress requests wait on, and the figures. A
// backend supplies the statements of one transaction, the sweep's choice, load and its size.
namespace brask::store {

struct PutSession {
  SessionRow row;
};
struct Append {
  List list;
  std::string session_id;
  std::uint64_t number;
  std::string body;
};
struct Forget {
  std::string session_id;
};
struct PutSetting {
  std::string name;
  std::string body;
};
using Write = std::variant<PutSession, Append, Forget, PutSetting>;
using Group = std::deque<Write>;

// A backend step's outcome: the database's own text when it failed.
using Done = std::expected<void, std::string>;

class Writer : public Store {
 public:
  explicit Writer(StoreOptions options) : options_(options) {}
  ~Writer() override;

  std::uint64_t put_session(SessionRow row) final;
  std::uint64_t append(List list, std::string_view session_id, std::uint64_t number,
                       std::string body) final;
  std::uint64_t forget(std::string_view session_id) final;
  std::uint64_t put_setting(std::string_view name, std::string body) final;
  std::uint64_t last_ticket() const final;
  boost::asio::awaitable<bool> committed(std::uint64_t ticket) final;
  bool writable() const final { return writable_.load(std::memory_order_relaxed); }
  std::vector<std::string> sweep() final;
  StoreFigures figures() const final;

  // Queues `writes` as one unit: the writer commits them in one transaction.
  std::uint64_t queue_unit(std::vector<Write> writes);

 protected:
  void start();
  // Commits what is queued (while commits succeed), then ends the thread. Each backend calls it
  // first thing in its destructor, while what the thread uses still lives.
  void stop();
  const StoreOptions& options() const { return options_; }

  // One transaction, on the writer thread: `begin`, the statements in order, `commit`; `rollback`
  // after any failure.
  virtual Done begin() = 0;
  virtual Done put_row(const SessionRow& row) = 0;
  virtual Done insert_item(List list, const std::string& session_id, std::uint64_t number,
                           const std::string& body) = 0;
  // Deletes the items of `list` numbered up to `last` (the list's cap).
  virtual Done trim_items(List list, const std::string& session_id, std::uint64_t last) = 0;
  virtual Done delete_session(const std::string& session_id) = 0;
  virtual Done put_setting_row(const std::string& name, const std::string& body) = 0;
  virtual Done commit() = 0;
  virtual void rollback() = 0;

  // The finished sessions the sweep deletes now (past the retention age, or the oldest while the
  // store is past its size), on the writer thread.
  virtual std::vector<std::string> pick_swept() = 0;
  virtual void after_sweep() {}
  // The store's size in bytes, as the status shows it and the size limit counts it.
  virtual std::uint64_t bytes() const = 0;

  // The sweep's bounds, for the backends' queries: the cutoff time (RFC 3339), and how many of
  // `finished` sessions one size sweep takes.
  std::string retention_cutoff() const;
  static std::int64_t size_sweep_take(std::int64_t finished);

 private:
  struct SweepRequest;
  std::uint64_t queue(Write write);
  void write_loop();
  Done write_group(const Group& group);
  Done apply(const Write& write,
             std::map<std::pair<std::size_t, std::string>, std::uint64_t>& newest);
  void commit_group(Group& group, std::uint64_t group_last);
  std::vector<std::string> sweep_now();

  const StoreOptions options_;

  mutable std::mutex mutex_;  // guards the four below
  std::condition_variable wake_;
  std::deque<std::vector<Write>> units_;
  std::vector<std::shared_ptr<SweepRequest>> sweeps_;
  std::uint64_t queued_ = 0;
  bool stopping_ = false;

  // How far the writer has got: the last ticket committed, and the failed commits so far.
  struct Progress {
    std::uint64_t committed = 0;
    std::uint64_t failures = 0;
  };
  async::Watch<Progress> progress_;
  std::atomic<bool> writable_{true};
  std::atomic<std::uint64_t> commits_{0}, failed_commits_{0}, retention_removed_{0};
  std::thread thread_;
};

}  // namespace brask::store
