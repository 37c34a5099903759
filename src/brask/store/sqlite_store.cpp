#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

#include "brask/async/watch.h"
#include "brask/core/log.h"
#include "brask/core/time.h"
#include "brask/store/schema.h"
#include "brask/store/sqlite.h"
#include "brask/store/store.h"
#include "brask/store/texts.h"

namespace brask::store {
namespace {

namespace fs = std::filesystem;

// Writes one commit takes at most: a flood is committed in several groups, so that no one waits
// for all of it.
constexpr std::size_t kMaxGroup = 20'000;
// How long the writer waits before it tries a failed commit again.
constexpr auto kRetryAfterFailure = std::chrono::seconds(1);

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

class SqliteStore;

// The writes a thread holds back while a HeldWrites lives, by store.
struct HeldBack {
  SqliteStore* store;
  std::vector<Write> writes;
};
thread_local bool t_holding = false;
thread_local std::vector<HeldBack> t_held;

// How far the writer has got: the last ticket committed, and the failed commits so far.
struct Progress {
  std::uint64_t committed = 0;
  std::uint64_t failures = 0;
};

OpenError open_error(std::string_view text, const std::string& path, std::string_view detail = {}) {
  return OpenError{fmt::format(fmt::runtime(text), path, detail)};
}

std::optional<OpenError> check_directory(const std::string& path) {
  auto directory = fs::path(path).parent_path();
  if (directory.empty()) directory = ".";
  std::error_code ec;
  if (!fs::is_directory(directory, ec))
    return open_error(texts::kNoDirectory, path, directory.string());
  if (::access(directory.c_str(), W_OK | X_OK) != 0)
    return open_error(texts::kDirectoryNotWritable, path, directory.string());
  return std::nullopt;
}

// Holds an advisory lock on the store's file for the server's life: a second server on the same
// file is refused at once instead of fighting over it.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::expected<FileLock, OpenError> lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(open_error(texts::kCannotOpen, path, std::strerror(errno)));
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(open_error(texts::kInUse, path));
  // The store holds what agents saw, secrets included: its owner alone reads it.
  ::fchmod(fd, 0600);
  return lock;
}

OpenError sqlite_open_error(const std::string& path, const sqlite::Error& error) {
  if (error.code == SQLITE_NOTADB) return open_error(texts::kNotADatabase, path);
  if (error.code == SQLITE_CORRUPT) return open_error(texts::kCorrupt, path, error.message);
  return open_error(texts::kCannotOpen, path, error.message);
}

class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, StoreOptions options, FileLock lock, sqlite::Connection writer)
      : path_(std::move(path)), options_(options), lock_(std::move(lock)), db_(std::move(writer)) {}

  ~SqliteStore() override {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::expected<void, sqlite::Error> prepare() {
    const auto statement = [this](std::string_view sql,
                                  sqlite::Statement& into) -> std::expected<void, sqlite::Error> {
      auto made = db_.prepare(sql);
      if (!made) return std::unexpected(made.error());
      into = std::move(*made);
      return {};
    };
    if (auto r = statement(
            "INSERT INTO sessions (id, source, task, agent_type, preset, status, created_at, "
            "completed_at, result, spec) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT (id) DO UPDATE SET status = ?6, completed_at = ?8, result = ?9, "
            "spec = ?10",
            put_);
        !r)
      return r;
    if (auto r = statement("DELETE FROM sessions WHERE id = ?1", forget_session_); !r) return r;
    if (auto r =
            statement("INSERT OR REPLACE INTO settings (name, body) VALUES (?1, ?2)", put_setting_);
        !r)
      return r;
    for (std::size_t k = 0; k < kLists; ++k) {
      const auto table = schema::kListTables[k];
      if (auto r = statement(
              fmt::format(
                  "INSERT OR REPLACE INTO {} (session_id, number, body) VALUES (?1, ?2, ?3)",
                  table),
              insert_[k]);
          !r)
        return r;
      if (auto r =
              statement(fmt::format("DELETE FROM {} WHERE session_id = ?1 AND number <= ?2", table),
                        trim_[k]);
          !r)
        return r;
      if (auto r = statement(fmt::format("DELETE FROM {} WHERE session_id = ?1", table),
                             forget_list_[k]);
          !r)
        return r;
    }
    if (options_.max_pages) db_.limit_pages(*options_.max_pages);
    return {};
  }

  void start() {
    thread_ = std::thread([this] { write_loop(); });
  }

  std::string_view kind() const override { return texts::kKindSqlite; }
  const std::string& path() const override { return path_; }

  std::uint64_t put_session(SessionRow row) override { return queue(PutSession{std::move(row)}); }
  std::uint64_t append(List list, std::string_view session_id, std::uint64_t number,
                       std::string body) override {
    return queue(Append{list, std::string(session_id), number, std::move(body)});
  }
  std::uint64_t forget(std::string_view session_id) override {
    return queue(Forget{std::string(session_id)});
  }
  std::uint64_t put_setting(std::string_view name, std::string body) override {
    return queue(PutSetting{std::string(name), std::move(body)});
  }

  std::uint64_t last_ticket() const override {
    std::lock_guard guard(mutex_);
    return queued_;
  }

  boost::asio::awaitable<bool> committed(std::uint64_t ticket) override {
    const auto failures_before = progress_.get().failures;
    const auto reached =
        co_await progress_.wait_until([ticket, failures_before](const Progress& p) {
          return p.committed >= ticket || p.failures > failures_before;
        });
    co_return reached.committed >= ticket;
  }

  bool writable() const override { return writable_.load(std::memory_order_relaxed); }

  std::expected<std::vector<KeptSession>, OpenError> load() override {
    auto reader = sqlite::Connection::open(path_, false);
    if (!reader) return std::unexpected(sqlite_open_error(path_, reader.error()));
    std::vector<KeptSession> sessions;
    std::map<std::string, std::size_t, std::less<>> index;
    auto rows = reader->prepare(
        "SELECT id, source, task, agent_type, preset, status, created_at, completed_at, result, "
        "spec FROM sessions ORDER BY created_at, id");
    if (!rows) return std::unexpected(sqlite_open_error(path_, rows.error()));
    for (;;) {
      auto row = rows->step();
      if (!row) return std::unexpected(sqlite_open_error(path_, row.error()));
      if (!*row) break;
      KeptSession kept;
      auto& r = kept.row;
      r.id = rows->column_text(0);
      r.source = rows->column_text(1);
      r.task = rows->column_text(2);
      r.agent_type = rows->column_text(3);
      r.preset = rows->column_text(4);
      r.status = rows->column_text(5);
      r.created_at = rows->column_text(6);
      r.completed_at = rows->column_text(7);
      r.result = rows->column_text(8);
      r.spec = rows->column_text(9);
      index.emplace(r.id, sessions.size());
      sessions.push_back(std::move(kept));
    }
    for (std::size_t k = 0; k < kLists; ++k) {
      auto items = reader->prepare(
          fmt::format("SELECT session_id, number, body FROM {} ORDER BY session_id, number",
                      schema::kListTables[k]));
      if (!items) return std::unexpected(sqlite_open_error(path_, items.error()));
      for (;;) {
        auto row = items->step();
        if (!row) return std::unexpected(sqlite_open_error(path_, row.error()));
        if (!*row) break;
        const auto found = index.find(items->column_text(0));
        if (found == index.end()) continue;  // rows of a session deleted in the same breath
        sessions[found->second].lists[k].push_back(
            ListItem{static_cast<std::uint64_t>(items->column_int(1)), items->column_text(2)});
      }
    }
    return sessions;
  }

  std::expected<std::map<std::string, std::string, std::less<>>, OpenError> load_settings()
      override {
    auto reader = sqlite::Connection::open(path_, false);
    if (!reader) return std::unexpected(sqlite_open_error(path_, reader.error()));
    auto rows = reader->prepare("SELECT name, body FROM settings");
    if (!rows) return std::unexpected(sqlite_open_error(path_, rows.error()));
    std::map<std::string, std::string, std::less<>> settings;
    for (;;) {
      auto row = rows->step();
      if (!row) return std::unexpected(sqlite_open_error(path_, row.error()));
      if (!*row) break;
      settings.emplace(rows->column_text(0), rows->column_text(1));
    }
    return settings;
  }

  std::vector<std::string> sweep() override {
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

  StoreFigures figures() const override {
    StoreFigures figures;
    figures.commits = commits_.load(std::memory_order_relaxed);
    figures.failed_commits = failed_commits_.load(std::memory_order_relaxed);
    figures.writable = writable();
    figures.retention_removed = retention_removed_.load(std::memory_order_relaxed);
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    figures.bytes = ec ? 0 : size;
    const auto wal = fs::file_size(path_ + "-wal", ec);
    if (!ec) figures.bytes += wal;
    return figures;
  }

 private:
  struct SweepRequest {
    std::promise<std::vector<std::string>> ids;
  };

 public:
  // Queues `writes` as one unit: the writer commits them in one transaction.
  std::uint64_t queue_unit(std::vector<Write> writes) {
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

 private:
  std::uint64_t queue(Write write) {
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

  void write_loop() {
    std::deque<Write> group;  // taken from the queue, not yet committed
    std::uint64_t group_last = 0;
    for (;;) {
      std::vector<std::shared_ptr<SweepRequest>> sweeps;
      {
        std::unique_lock guard(mutex_);
        if (!group.empty()) {
          // The last commit failed: try again after a while, or at once when stopping.
          wake_.wait_for(guard, kRetryAfterFailure, [this] { return stopping_; });
        } else {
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
      if (!group.empty()) commit(group, group_last);
      for (auto& request : sweeps)
        request->ids.set_value(writable() ? sweep_now() : std::vector<std::string>{});
    }
  }

  std::expected<void, sqlite::Error> apply(
      const Write& write, std::map<std::pair<std::size_t, std::string>, std::uint64_t>& newest) {
    if (const auto* put = std::get_if<PutSession>(&write)) {
      const auto& r = put->row;
      put_.bind(1, r.id).bind(2, r.source).bind(3, r.task).bind(4, r.agent_type);
      put_.bind(5, r.preset).bind(6, r.status).bind(7, r.created_at);
      if (r.completed_at.empty())
        put_.bind_null(8);
      else
        put_.bind(8, r.completed_at);
      if (r.result.empty())
        put_.bind_null(9);
      else
        put_.bind(9, r.result);
      if (r.spec.empty())
        put_.bind_null(10);
      else
        put_.bind(10, r.spec);
      return put_.run();
    }
    if (const auto* append = std::get_if<Append>(&write)) {
      const auto k = static_cast<std::size_t>(append->list);
      insert_[k]
          .bind(1, append->session_id)
          .bind(2, static_cast<std::int64_t>(append->number))
          .bind(3, append->body);
      auto& last = newest[{k, append->session_id}];
      last = std::max(last, append->number);
      return insert_[k].run();
    }
    if (const auto* setting = std::get_if<PutSetting>(&write)) {
      return put_setting_.bind(1, setting->name).bind(2, setting->body).run();
    }
    const auto& forget = std::get<Forget>(write);
    for (std::size_t k = 0; k < kLists; ++k) {
      newest.erase({k, forget.session_id});
      if (auto r = forget_list_[k].bind(1, forget.session_id).run(); !r) return r;
    }
    return forget_session_.bind(1, forget.session_id).run();
  }

  std::expected<void, sqlite::Error> write_group(const std::deque<Write>& group) {
    if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun) return begun;
    std::map<std::pair<std::size_t, std::string>, std::uint64_t> newest;
    auto done = [&]() -> std::expected<void, sqlite::Error> {
      for (const auto& write : group) {
        if (auto r = apply(write, newest); !r) return r;
      }
      // Each list keeps its newest items only, as the record in memory does.
      const auto cap = options_.max_items_per_list;
      for (const auto& [key, last] : newest) {
        if (last <= cap) continue;
        auto& trim = trim_[key.first];
        trim.bind(1, key.second).bind(2, static_cast<std::int64_t>(last - cap));
        if (auto r = trim.run(); !r) return r;
      }
      return db_.exec("COMMIT");
    }();
    if (!done) db_.exec("ROLLBACK");
    return done;
  }

  void commit(std::deque<Write>& group, std::uint64_t group_last) {
    const auto written = write_group(group);
    const auto log = core::logger(core::kLogStore);
    if (!written) {
      failed_commits_.fetch_add(1, std::memory_order_relaxed);
      // Said once per spell of failures, not once per try.
      if (writable_.exchange(false)) {
        log->error("{} path={} error={}", texts::kLogWritesFailing, core::log_value(path_),
                   core::log_value(written.error().message));
      }
      auto progress = progress_.get();
      ++progress.failures;
      progress_.set(progress);
      return;
    }
    group.clear();
    commits_.fetch_add(1, std::memory_order_relaxed);
    if (!writable_.exchange(true))
      log->info("{} path={}", texts::kLogWritesBack, core::log_value(path_));
    auto progress = progress_.get();
    progress.committed = group_last;
    progress_.set(progress);
  }

  // The finished sessions past the age, then the oldest finished ones while the file is past its
  // size; deleted with their rows in one transaction.
  std::vector<std::string> sweep_now() {
    std::vector<std::string> ids;
    const auto pick = [this, &ids](std::string_view sql, std::optional<std::string> bound) {
      auto statement = db_.prepare(sql);
      if (!statement) return;
      if (bound) statement->bind(1, *bound);
      while (true) {
        auto row = statement->step();
        if (!row || !*row) break;
        ids.push_back(statement->column_text(0));
      }
    };
    if (options_.retention_days > 0) {
      const auto cutoff = core::utc_now() - std::chrono::hours(24) * options_.retention_days;
      pick(
          "SELECT id FROM sessions WHERE completed_at IS NOT NULL AND completed_at < ?1 AND "
          "status IN ('completed', 'failed', 'cancelled', 'interrupted')",
          core::format_rfc3339_z(std::chrono::time_point_cast<core::Timestamp::duration>(cutoff)));
    }
    if (options_.max_bytes > 0 && figures().bytes > options_.max_bytes) {
      // A tenth of the finished sessions, oldest first, per sweep: the size is looked at again
      // on the next one.
      auto count = db_.integer(
          "SELECT count(*) FROM sessions WHERE status IN ('completed', 'failed', 'cancelled', "
          "'interrupted')");
      const auto take = std::max<std::int64_t>(1, (count ? *count : 0) / 10);
      pick(fmt::format("SELECT id FROM sessions WHERE status IN ('completed', 'failed', "
                       "'cancelled', 'interrupted') ORDER BY completed_at, id LIMIT {}",
                       take),
           std::nullopt);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return ids;
    std::deque<Write> group;
    for (const auto& id : ids) group.push_back(Forget{id});
    if (!write_group(group)) return {};
    retention_removed_.fetch_add(ids.size(), std::memory_order_relaxed);
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    core::logger(core::kLogStore)->info("{} removed={}", texts::kLogRetention, ids.size());
    return ids;
  }

  const std::string path_;
  const StoreOptions options_;
  FileLock lock_;
  sqlite::Connection db_;  // the writer's; only its thread touches it once started
  sqlite::Statement put_, forget_session_, put_setting_;
  std::array<sqlite::Statement, kLists> insert_, trim_, forget_list_;

  mutable std::mutex mutex_;  // guards the four below
  std::condition_variable wake_;
  std::deque<std::vector<Write>> units_;
  std::vector<std::shared_ptr<SweepRequest>> sweeps_;
  std::uint64_t queued_ = 0;
  bool stopping_ = false;

  async::Watch<Progress> progress_;
  std::atomic<bool> writable_{true};
  std::atomic<std::uint64_t> commits_{0}, failed_commits_{0}, retention_removed_{0};
  std::thread thread_;
};

// Brings the schema of `db` forward to the latest version, all steps in one transaction.
std::expected<void, OpenError> migrate(sqlite::Connection& db, const std::string& path) {
  auto version = db.integer("PRAGMA user_version");
  if (!version) return std::unexpected(sqlite_open_error(path, version.error()));
  const auto latest = static_cast<std::int64_t>(schema::kSteps.size());
  if (*version > latest) {
    return std::unexpected(OpenError{fmt::format(texts::kNewerSchema, path, *version, latest)});
  }
  if (*version == latest) return {};
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(sqlite_open_error(path, begun.error()));
  for (auto step = *version; step < latest; ++step) {
    if (auto done = db.exec(schema::kSteps[static_cast<std::size_t>(step)]); !done) {
      db.exec("ROLLBACK");
      return std::unexpected(sqlite_open_error(path, done.error()));
    }
  }
  if (auto set = db.exec(fmt::format("PRAGMA user_version = {}", latest)); !set) {
    db.exec("ROLLBACK");
    return std::unexpected(sqlite_open_error(path, set.error()));
  }
  if (auto done = db.exec("COMMIT"); !done) {
    db.exec("ROLLBACK");
    return std::unexpected(sqlite_open_error(path, done.error()));
  }
  if (*version > 0) {
    core::logger(core::kLogStore)
        ->info("{} path={} from={} to={}", texts::kLogMigrated, core::log_value(path), *version,
               latest);
  }
  return {};
}

}  // namespace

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

std::int64_t sqlite_schema_version() {
  return static_cast<std::int64_t>(schema::kSteps.size());
}

std::expected<std::unique_ptr<Store>, OpenError> open_sqlite(const std::string& path,
                                                             StoreOptions options) {
  if (auto refused = check_directory(path)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
    return std::unexpected(open_error(texts::kNotADatabase, path));
  auto lock = lock_file(path);
  if (!lock) return std::unexpected(lock.error());
  auto db = sqlite::Connection::open(path, true);
  if (!db) return std::unexpected(sqlite_open_error(path, db.error()));
  // WAL: readers never wait for the writer. NORMAL: a commit survives the process crashing; a
  // power loss may take the last commits back (the file stays whole).
  if (auto wal = db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !wal)
    return std::unexpected(sqlite_open_error(path, wal.error()));
  auto check = db->prepare("PRAGMA quick_check");
  if (!check) return std::unexpected(sqlite_open_error(path, check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(sqlite_open_error(path, row.error()));
  if (*row && check->column_text(0) != "ok")
    return std::unexpected(open_error(texts::kCorrupt, path, check->column_text(0)));
  check = sqlite::Statement();
  if (auto migrated = migrate(*db, path); !migrated) return std::unexpected(migrated.error());
  for (const auto& suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  auto store = std::make_unique<SqliteStore>(path, options, std::move(*lock), std::move(*db));
  if (auto prepared = store->prepare(); !prepared)
    return std::unexpected(sqlite_open_error(path, prepared.error()));
  store->start();
  return store;
}

}  // namespace brask::store
