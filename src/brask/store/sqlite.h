#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over SQLite's C library: one owner per connection and per prepared statement,
// errors as values carrying SQLite's own code and text.
namespace brask::store::sqlite {

struct Error {
  int code = 0;  // SQLite's primary result code (SQLITE_FULL, SQLITE_NOTADB, ...)
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

class Statement;

class Connection {
 public:
  // Opens (creating when `create`) the database at `path`, read-write.
  static Result<Connection> open(const std::string& path, bool create);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that take no parameters and whose rows are not read.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The single integer a pragma or query answers (PRAGMA user_version, say).
  Result<std::int64_t> integer(std::string_view sql);
  // Fails each write past `pages` pages of the database (how a full disk is simulated).
  void limit_pages(std::int64_t pages);

  sqlite3* handle() const { return db_; }
  Error last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement: bind its parameters (from 1), step through its rows, reset to run again.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // True when a row is ready; false once done. Errors come back with the connection's text.
  Result<bool> step();
  // Steps to the end, for statements whose rows are not read.
  Result<void> run();
  void reset();

  std::int64_t column_int(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace brask::store::sqlite
