#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

// A thin RAII layer over libpq: one owner per connection and per result, errors as values
// carrying the server's or the library's own text. Parameters travel as text, apart from the SQL.
namespace brask::store::pg {

template <typename T>
using Result = std::expected<T, std::string>;

struct ResultFree {
  void operator()(pg_result* result) const;
};
using Rows = std::unique_ptr<pg_result, ResultFree>;

// A parameter: text, or SQL NULL when absent.
using Param = const std::string*;

class Connection {
 public:
  // Checks `url` without connecting: libpq's own reading of it.
  static Result<void> check_url(const std::string& url);
  static Result<Connection> open(const std::string& url);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool broken() const;
  // Connects again with the same parameters; prepared statements are gone after it.
  Result<void> reset();

  // Runs statements that take no parameters (several, separated by ';').
  Result<void> exec(std::string_view sql);
  // Runs one statement with parameters and answers its rows.
  Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});
  Result<void> prepare(const std::string& name, std::string_view sql);

  // Pipeline mode: statements are sent without waiting for their answers, then read together.
  Result<void> enter_pipeline();
  Result<void> send_prepared(const std::string& name, const std::vector<Param>& params);
  Result<void> send(std::string_view sql);
  // Ends what was sent so far with a sync point and reads every answer up to it: the first
  // failure's text, if any.
  Result<void> sync();
  // Reads what is still owed (after a failure) and leaves pipeline mode.
  void leave_pipeline();

  // Waits up to `timeout` for notifications (LISTEN) and answers them; none when the time
  // passed. Fails once the connection is lost.
  struct Notification {
    std::string channel;
    std::string payload;
  };
  Result<std::vector<Notification>> notifications(std::chrono::milliseconds timeout);

  std::string error() const;

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_ = nullptr;
  int owed_syncs_ = 0;
};

std::string text(const Rows& rows, int row, int column);
int row_count(const Rows& rows);

}  // namespace brask::store::pg
