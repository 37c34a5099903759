/*
 * Wraps SQLite's C handles in move-only owners, so each connection and each prepared statement is
 * closed exactly once. Connection::open yields a connection whose prepare hands out Statements; a
 * Statement keeps the connection's raw pointer, without owning it, only to fetch error text. A
 * Statement is bound, stepped until done and reset before reuse, and run does all three for
 * statements whose rows are not read. Every failure becomes an Error carrying the primary result
 * code and SQLite's message.
 */
#include "brask/store/sqlite.h"

#include <utility>

#include <sqlite3.h>

namespace brask::store::sqlite {

namespace {

// How long a connection waits for another connection's lock before it reports the database busy.
constexpr int kBusyTimeoutMs = 5'000;

// Masks to the low byte so only the primary code is kept: SQLITE_IOERR_WRITE (778) becomes
// SQLITE_IOERR (10). With no handle, the static text for the code stands in for the connection's
// message.
Error error_of(sqlite3* db, int code) {
  return Error{code & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, so a connection must be used by one thread at a
  // time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Wrapped before the code is checked, because sqlite3_open_v2 can allocate a handle even when it
  // fails; the destructor then closes it, and error_of can still read its message first.
  Connection connection(db);
  if (code != SQLITE_OK) return std::unexpected(error_of(db, code));
  // Keeps sqlite3_errcode and step results to primary codes, matching what error_of reports.
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return connection;
}

// The moved-from connection holds null, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Connection::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

// Copied because sqlite3_exec needs NUL-terminated text and a string_view need not end in one;
// every statement in the text is run in turn.
Result<void> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_of(db_, code));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The explicit length spares a NUL terminator; only the first statement in `sql` is compiled.
  const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_of(db_, code));
  return Statement(db_, statement);
}

Result<std::int64_t> Connection::integer(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // A query that yields no row answers 0, not an error.
  return *row ? statement->column_int(0) : 0;
}

void Connection::limit_pages(std::int64_t pages) {
  const auto sql = "PRAGMA max_page_count=" + std::to_string(pages);
  sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    db_ = other.db_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may die right after binding.
  sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(statement_, index);
  return *this;
}

Result<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, code));
}

// Resets on both paths, so the statement can be bound again; binding a statement left mid-run
// would be refused by SQLite.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  sqlite3_reset(statement_);
  // Sets every parameter back to NULL, so a later run cannot pick up values from an earlier one.
  sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(statement_, index);
}

std::string Statement::column_text(int index) const {
  // Read after column_text, so the count is of the UTF-8 text just fetched; a NULL column comes
  // back empty, which is why column_is_null exists.
  const auto* text = sqlite3_column_text(statement_, index);
  const auto size = sqlite3_column_bytes(statement_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

}  // namespace brask::store::sqlite
