/*
 * Opens and runs the SQLite-backed store. open_sqlite checks the directory and file, takes an
 * exclusive lock on the file, opens one writing connection in WAL mode, checks integrity and
 * migrates the schema, then hands that connection to a SqliteStore and starts it. SqliteStore
 * gives its Writer base statements prepared once per table, which run inside begin and commit or
 * rollback, while load and load_settings read through a separate short-lived connection. Sweeping
 * picks sessions past the retention age and, when the file and its WAL outgrow max_bytes, the
 * oldest finished ones.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "brask/core/log.h"
#include "brask/store/schema.h"
#include "brask/store/sqlite.h"
#include "brask/store/store.h"
#include "brask/store/texts.h"
#include "brask/store/writer.h"

namespace brask::store {
namespace {

namespace fs = std::filesystem;

// The text receives the path first and the detail second; texts that name no detail leave it
// unused.
OpenError open_error(std::string_view text, const std::string& path, std::string_view detail = {}) {
  return OpenError{fmt::format(fmt::runtime(text), path, detail)};
}

std::optional<OpenError> check_directory(const std::string& path) {
  auto directory = fs::path(path).parent_path();
  // A bare file name such as "brask.db" has an empty parent, which means the working directory.
  if (directory.empty()) directory = ".";
  std::error_code ec;
  if (!fs::is_directory(directory, ec))
    return open_error(texts::kNoDirectory, path, directory.string());
  // Write and search rights on the directory are needed because SQLite creates its -wal and -shm
  // files beside the store.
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
  // Swapping hands the old descriptor to `other`, whose destructor closes it and so releases its
  // lock.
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
  // Creates the file before SQLite sees it; SQLite treats an empty file as a new database.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(open_error(texts::kCannotOpen, path, std::strerror(errno)));
  FileLock lock(fd);
  // LOCK_NB makes a second server fail at once instead of waiting; on this return `lock` closes
  // the descriptor.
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

class SqliteStore final : public Writer {
 public:
  SqliteStore(std::string path, StoreOptions options, FileLock lock, sqlite::Connection writer)
      : Writer(options), path_(std::move(path)), lock_(std::move(lock)), db_(std::move(writer)) {}

  ~SqliteStore() override { stop(); }

  // Each list's statements are built from one template: for table "events", kInsertItem becomes
  // "INSERT OR REPLACE INTO events ...". The page limit applies to the writing connection only.
  std::expected<void, sqlite::Error> prepare() {
    const auto statement = [this](std::string_view sql,
                                  sqlite::Statement& into) -> std::expected<void, sqlite::Error> {
      auto made = db_.prepare(sql);
      if (!made) return std::unexpected(made.error());
      into = std::move(*made);
      return {};
    };
    if (auto r = statement(schema::kPutSession, put_); !r) return r;
    if (auto r = statement(schema::kDeleteSession, forget_session_); !r) return r;
    if (auto r = statement(schema::kPutSetting, put_setting_); !r) return r;
    for (std::size_t k = 0; k < kLists; ++k) {
      const auto table = schema::kListTables[k];
      if (auto r = statement(fmt::format(fmt::runtime(schema::kInsertItem), table), insert_[k]); !r)
        return r;
      if (auto r = statement(fmt::format(fmt::runtime(schema::kTrimItems), table), trim_[k]); !r)
        return r;
      if (auto r =
              statement(fmt::format(fmt::runtime(schema::kDeleteItems), table), forget_list_[k]);
          !r)
        return r;
    }
    if (options().max_pages) db_.limit_pages(*options().max_pages);
    return {};
  }

  using Writer::start;

  std::string_view kind() const override { return texts::kKindSqlite; }
  const std::string& path() const override { return path_; }
  std::string_view path_member() const override { return texts::kMemberPath; }

  // Reads through a connection of its own, opened without create, so a missing file fails here and
  // the writer's connection and statements stay untouched; it closes on return.
  std::expected<std::vector<KeptSession>, OpenError> load() override {
    auto reader = sqlite::Connection::open(path_, false);
    if (!reader) return std::unexpected(sqlite_open_error(path_, reader.error()));
    std::vector<KeptSession> sessions;
    std::map<std::string, std::size_t, std::less<>> index;
    auto rows = reader->prepare(schema::kLoadSessions);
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
      // A NULL column reads as empty text, the same empty value put_row turns back into NULL.
      r.completed_at = rows->column_text(7);
      r.result = rows->column_text(8);
      r.spec = rows->column_text(9);
      index.emplace(r.id, sessions.size());
      sessions.push_back(std::move(kept));
    }
    // Items come sorted by session and number, so each session's list is filled in ascending
    // order.
    for (std::size_t k = 0; k < kLists; ++k) {
      auto items =
          reader->prepare(fmt::format(fmt::runtime(schema::kLoadItems), schema::kListTables[k]));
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
    auto rows = reader->prepare(schema::kLoadSettings);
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

  // Any failed prepare or step just ends that pick. A session matching both rules is listed twice.
  std::vector<std::string> pick_swept() override {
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
    if (options().retention_days > 0) {
      pick(schema::kExpired, retention_cutoff());
    }
    if (options().max_bytes > 0 && bytes() > options().max_bytes) {
      auto count = db_.integer(schema::kFinishedCount);
      // The number of finished sessions goes through size_sweep_take to become the LIMIT, so the
      // oldest finished sessions by completion time are taken first.
      pick(fmt::format(fmt::runtime(schema::kOldestFinished), size_sweep_take(count ? *count : 0)),
           std::nullopt);
    }
    return ids;
  }

  // TRUNCATE copies the WAL into the main file and cuts the WAL to zero bytes, which bytes()
  // counts.
  void after_sweep() override { db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

  std::uint64_t bytes() const override {
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    // A file that cannot be sized counts 0, and a missing WAL adds nothing.
    std::uint64_t bytes = ec ? 0 : size;
    const auto wal = fs::file_size(path_ + "-wal", ec);
    if (!ec) bytes += wal;
    return bytes;
  }

 private:
  // Keeps only SQLite's message, which is all Done carries.
  static Done done(std::expected<void, sqlite::Error> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    return {};
  }

  // IMMEDIATE takes the write lock at the start, so a busy database fails here, after the busy
  // timeout, instead of partway through the writes.
  Done begin() override { return done(db_.exec("BEGIN IMMEDIATE")); }

  // Empty fields are stored as NULL. On a known id, only status, completed_at, result and spec
  // change; source, task and the rest keep their first values.
  Done put_row(const SessionRow& r) override {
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
    return done(put_.run());
  }

  Done insert_item(List list, const std::string& session_id, std::uint64_t number,
                   const std::string& body) override {
    auto& insert = insert_[static_cast<std::size_t>(list)];
    // Numbers above 2^63-1 do not fit the signed column and turn negative in the cast.
    insert.bind(1, session_id).bind(2, static_cast<std::int64_t>(number)).bind(3, body);
    return done(insert.run());
  }

  Done trim_items(List list, const std::string& session_id, std::uint64_t last) override {
    auto& trim = trim_[static_cast<std::size_t>(list)];
    // Deletes numbers up to and including `last`: with last 10, items from 11 on remain.
    trim.bind(1, session_id).bind(2, static_cast<std::int64_t>(last));
    return done(trim.run());
  }

  Done delete_session(const std::string& session_id) override {
    // The lists go before the row; on the first failure the row is left and the caller's
    // transaction can be rolled back.
    for (std::size_t k = 0; k < kLists; ++k) {
      if (auto r = forget_list_[k].bind(1, session_id).run(); !r) return done(r);
    }
    return done(forget_session_.bind(1, session_id).run());
  }

  Done put_setting_row(const std::string& name, const std::string& body) override {
    return done(put_setting_.bind(1, name).bind(2, body).run());
  }

  Done commit() override { return done(db_.exec("COMMIT")); }
  void rollback() override { db_.exec("ROLLBACK"); }

  // The lock lives as long as the store, keeping other servers off the file.
  const std::string path_;
  FileLock lock_;
  sqlite::Connection db_;  // the writer's; only its thread touches it once started
  sqlite::Statement put_, forget_session_, put_setting_;
  std::array<sqlite::Statement, kLists> insert_, trim_, forget_list_;
};

// Brings the schema of `db` forward to the latest version, all steps in one transaction.
std::expected<void, OpenError> migrate(sqlite::Connection& db, const std::string& path) {
  // A fresh file reads 0 and runs every step. One at version 1 of 3 runs kSteps[1] and kSteps[2],
  // then records 3; one newer than this build is refused untouched.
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
  // Set inside the same transaction, so the recorded version never gets ahead of the tables.
  if (auto set = db.exec(fmt::format("PRAGMA user_version = {}", latest)); !set) {
    db.exec("ROLLBACK");
    return std::unexpected(sqlite_open_error(path, set.error()));
  }
  if (auto done = db.exec("COMMIT"); !done) {
    db.exec("ROLLBACK");
    return std::unexpected(sqlite_open_error(path, done.error()));
  }
  // Creating a new store is not logged; only bringing an older one forward is.
  if (*version > 0) {
    core::logger(core::kLogStore)
        ->info("{} path={} from={} to={}", texts::kLogMigrated, core::log_value(path), *version,
               latest);
  }
  return {};
}

}  // namespace

// The version equals the number of steps, since step N leaves the store at version N.
std::int64_t sqlite_schema_version() {
  return static_cast<std::int64_t>(schema::kSteps.size());
}

std::expected<std::unique_ptr<Store>, OpenError> open_sqlite(const std::string& path,
                                                             StoreOptions options) {
  if (auto refused = check_directory(path)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  // A directory or other non-regular file at the path is refused before anything is created or
  // locked.
  if (fs::exists(path, ec) && !fs::is_regular_file(path, ec))
    return std::unexpected(open_error(texts::kNotADatabase, path));
  // Locked before SQLite opens the file, so a second server stops here with kInUse.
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
  // quick_check answers one "ok" row when the file is sound; otherwise its first row names a
  // problem.
  if (*row && check->column_text(0) != "ok")
    return std::unexpected(open_error(texts::kCorrupt, path, check->column_text(0)));
  // Drops the quick_check statement, stepped once and still active, before migration changes the
  // schema.
  check = sqlite::Statement();
  if (auto migrated = migrate(*db, path); !migrated) return std::unexpected(migrated.error());
  // WAL mode creates these files beside the store; they get the same owner-only mode, and a file
  // not there is skipped.
  for (const auto& suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  auto store = std::make_unique<SqliteStore>(path, options, std::move(*lock), std::move(*db));
  // Prepared after migration, because the statements name tables that the steps create; start runs
  // only once they are ready.
  if (auto prepared = store->prepare(); !prepared)
    return std::unexpected(sqlite_open_error(path, prepared.error()));
  store->start();
  return store;
}

}  // namespace brask::store
