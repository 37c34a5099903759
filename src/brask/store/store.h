#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

// The durable store: what the server's session records write through, so that they come back
// after a restart or a crash. One interface, two backends: a SQLite file, or a PostgreSQL
// database. No HTTP here: the server calls it.
namespace brask::store {

// The lists a session's record keeps, each item numbered from 1 over the list's life.
enum class List : std::uint8_t { Events, Issues, Interventions, Decisions };
inline constexpr std::size_t kLists = 4;

// A session's own row; times in RFC 3339, its result and its set-up (`spec`) as JSON text
// (empty: none).
struct SessionRow {
  std::string id;
  std::string source;  // "mock", "external", "hook"
  std::string task;
  std::string agent_type;
  std::string preset;
  std::string status;
  std::string created_at;
  std::string completed_at;
  std::string result;
  std::string spec;
  bool operator==(const SessionRow&) const = default;
};

struct ListItem {
  std::uint64_t number = 0;
  std::string body;
  bool operator==(const ListItem&) const = default;
};

// One session as the store gives it back: its row and its lists, oldest item first.
struct KeptSession {
  SessionRow row;
  std::array<std::vector<ListItem>, kLists> lists;
};

struct StoreOptions {
  // Items of one list kept per session: older ones are deleted as newer ones come.
  std::size_t max_items_per_list = 10'000;
  // Fails writes past this many pages (tests simulate a full disk so); none when absent.
  std::optional<std::int64_t> max_pages;
  // Finished sessions older than this are deleted by `sweep`; zero: kept however old.
  std::uint32_t retention_days = 30;
  // Past this size, `sweep` deletes the oldest finished sessions; zero: no limit.
  std::uint64_t max_bytes = std::uint64_t{1024} << 20;
};

// What the store has done so far, for the status route.
struct StoreFigures {
  std::uint64_t commits = 0;
  std::uint64_t failed_commits = 0;
  bool writable = true;
  std::uint64_t retention_removed = 0;
  std::uint64_t bytes = 0;
};

// Why a store could not be opened: the message names the path.
struct OpenError {
  std::string message;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual std::string_view kind() const = 0;
  // Where it lives, as shown: a file's path, or a database's URL without its password.
  virtual const std::string& path() const = 0;
  // The status member that names it: "path" or "url".
  virtual std::string_view path_member() const = 0;

  // Writes are queued and committed in groups by one writer; each answers its ticket, which
  // `committed` waits for. Order is kept.
  virtual std::uint64_t put_session(SessionRow row) = 0;
  virtual std::uint64_t append(List list, std::string_view session_id, std::uint64_t number,
                               std::string body) = 0;
  virtual std::uint64_t forget(std::string_view session_id) = 0;
  // Keeps `body` (JSON text) as the setting `name`, replacing what it was.
  virtual std::uint64_t put_setting(std::string_view name, std::string body) = 0;

  // The ticket of the last write queued so far.
  virtual std::uint64_t last_ticket() const = 0;
  // Completes once every write up to `ticket` is committed (true), or once a commit has failed
  // (false); the writer goes on trying the failed writes until they commit.
  virtual boost::asio::awaitable<bool> committed(std::uint64_t ticket) = 0;
  // False while commits fail (a full disk): writes are then refused at the door.
  virtual bool writable() const = 0;

  // Everything kept, sessions by creation time. Read on a connection of its own.
  virtual std::expected<std::vector<KeptSession>, OpenError> load() = 0;
  // Every setting kept, by name.
  virtual std::expected<std::map<std::string, std::string, std::less<>>, OpenError>
  load_settings() = 0;
  // Deletes the finished sessions past the retention age or the size limit, and answers their
  // ids (the caller lets go of them in memory). Runs on the writer, never on a request.
  virtual std::vector<std::string> sweep() = 0;

  virtual StoreFigures figures() const = 0;

  // What several servers share through this store; none when only one server may use it.
  virtual class SharedDatabase* shared() { return nullptr; }
};

// While one lives, the writes this thread queues are held back, then queued together when it
// ends, so that they are committed in one transaction: one feed's events, issues and
// interventions are kept whole or not at all. Nested ones join the outermost. Only for code that
// does not suspend while it lives (a feed under its session's lock).
class HeldWrites {
 public:
  HeldWrites();
  ~HeldWrites();
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

 private:
  bool outermost_;
};

// Opens the SQLite store at `path`, creating it (mode 0600) when absent, migrating an older
// schema forward. Refuses a missing or unwritable directory, a file that is no SQLite database or
// is corrupt, a store written by a newer version, and a store another server holds open.
std::expected<std::unique_ptr<Store>, OpenError> open_sqlite(const std::string& path,
                                                             StoreOptions options = {});

// The schema version this build writes.
std::int64_t sqlite_schema_version();

// Opens the PostgreSQL store at `url` (postgresql://user:password@host:port/database), creating
// its tables or migrating them forward. Refuses a malformed URL, a database that cannot be
// reached, and one written by a newer version; the messages show the URL without its password.
// Writes that fail at run time (the connection lost) are tried again on a new connection.
std::expected<std::unique_ptr<Store>, OpenError> open_postgres(const std::string& url,
                                                               StoreOptions options = {});
std::int64_t postgres_schema_version();

// True when `where` names a PostgreSQL database (postgresql:// or postgres://), not a file.
bool is_database_url(std::string_view where);
// `url` with its password (in the user part or as a parameter) left out.
std::string without_password(std::string_view url);
// The store `where` names: a PostgreSQL URL, or else a SQLite file's path.
std::expected<std::unique_ptr<Store>, OpenError> open_store(const std::string& where,
                                                            StoreOptions options = {});

}  // namespace brask::store
