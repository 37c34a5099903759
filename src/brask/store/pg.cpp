/*
 * Wraps a libpq connection: opening with a connect timeout and application name, plain and
 * parameterised statements, prepared statements sent in pipeline mode, and asynchronous
 * notifications read with poll. Connection owns the PGconn and frees it with PQfinish, and Rows
 * holds a result that ResultFree clears with PQclear. In pipeline mode owed_syncs_ counts sync
 * points whose PGRES_PIPELINE_SYNC has not been read yet. sync and leave_pipeline drain results
 * until that count is zero, and reset clears it. The order expected is enter_pipeline, then
 * send_prepared or send any number of times, then sync to collect the outcome, and leave_pipeline
 * at the end.
 */
#include "brask/store/pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <utility>

namespace brask::store::pg {
namespace {

// How long a connection attempt waits for the server, in seconds (libpq waits forever else).
constexpr const char* kConnectTimeout = "10";
// Sent as application_name, which the server shows for this connection in pg_stat_activity.
constexpr const char* kApplicationName = "brask_sdk";

// Strips the trailing newlines and spaces libpq puts on its messages; a null message gives an
// empty string.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Builds the C string array libpq takes. A null Param becomes a null pointer, which libpq sends as
// SQL NULL. The pointers point into the caller's strings, so Values must not outlive params.
struct Values {
  std::vector<const char*> values;
  explicit Values(const std::vector<Param>& params) {
    values.reserve(params.size());
    for (const auto* param : params) values.push_back(param != nullptr ? param->c_str() : nullptr);
  }
};

}  // namespace

void ResultFree::operator()(pg_result* result) const {
  PQclear(result);
}

Result<void> Connection::check_url(const std::string& url) {
  char* error = nullptr;
  // Parses the URL as connection info without connecting, so a malformed URL is reported before
  // any attempt. libpq allocates the error text, which is freed after it is copied; a null error
  // text means libpq could not allocate.
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (options == nullptr) {
    std::string text = error != nullptr ? trimmed(error) : "out of memory";
    PQfreemem(error);
    return std::unexpected(std::move(text));
  }
  PQconninfoFree(options);
  return {};
}

Result<Connection> Connection::open(const std::string& url) {
  // The URL comes last: what it says wins over these defaults.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {kConnectTimeout, kApplicationName, url.c_str(), nullptr};
  // The last argument, 1, makes libpq expand the dbname entry as a full connection string or URL.
  Connection connection(PQconnectdbParams(keys, values, 1));
  // PQconnectdbParams returns null only when it cannot allocate. A failed connection is still
  // returned non-null and is freed by the destructor.
  if (connection.conn_ == nullptr) return std::unexpected(std::string("out of memory"));
  if (connection.broken()) return std::unexpected(connection.error());
  // The server's notices ("already exists, skipping") are no news to anyone: not printed.
  PQsetNoticeProcessor(
      connection.conn_, [](void*, const char*) {}, nullptr);
  return connection;
}

// The moved-from object is left null, so its destructor does nothing.
Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), owed_syncs_(other.owed_syncs_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Swapping hands this object's old connection to other, which frees it when destroyed.
  std::swap(conn_, other.conn_);
  std::swap(owed_syncs_, other.owed_syncs_);
  return *this;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool Connection::broken() const {
  return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
}

Result<void> Connection::reset() {
  owed_syncs_ = 0;
  // PQreset closes the connection and reopens it with the same parameters. Any pipeline results
  // are lost with it, which is why the count is cleared first.
  PQreset(conn_);
  if (broken()) return std::unexpected(error());
  return {};
}

Result<std::vector<Connection::Notification>> Connection::notifications(
    std::chrono::milliseconds timeout) {
  std::vector<Notification> payloads;
  const auto take = [this, &payloads] {
    // Collects everything libpq has already buffered, freeing each notification after copying its
    // channel name and payload.
    while (PGnotify* notify = PQnotifies(conn_)) {
      payloads.push_back(Notification{notify->relname != nullptr ? notify->relname : "",
                                      notify->extra != nullptr ? notify->extra : ""});
      PQfreemem(notify);
    }
  };
  if (broken()) return std::unexpected(error());
  take();
  // Buffered notifications are returned without waiting.
  if (!payloads.empty()) return payloads;
  pollfd polled{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  if (polled.fd < 0) return std::unexpected(error());
  // Waits on the socket up to the timeout; a negative count makes poll wait without limit.
  const int ready = ::poll(&polled, 1, static_cast<int>(timeout.count()));
  if (ready < 0) return payloads;  // a signal: the caller asks again
  // Input is read only when the socket is readable. An empty result then means nothing arrived in
  // time.
  if (ready > 0 && PQconsumeInput(conn_) == 0) return std::unexpected(error());
  if (broken()) return std::unexpected(error());
  take();
  return payloads;
}

std::string Connection::error() const {
  return conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "no connection";
}

Result<void> Connection::exec(std::string_view sql) {
  // A null result reads as PGRES_FATAL_ERROR, so a failure to allocate is reported as an error
  // too. The result is freed when rows leaves scope.
  Rows rows(PQexec(conn_, std::string(sql).c_str()));
  const auto status = PQresultStatus(rows.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error());
  return {};
}

Result<Rows> Connection::query(std::string_view sql, const std::vector<Param>& params) {
  const Values values(params);
  // Parameter types are left to the server, and parameters and results are both in text format.
  Rows rows(PQexecParams(conn_, std::string(sql).c_str(), static_cast<int>(params.size()), nullptr,
                         values.values.data(), nullptr, nullptr, 0));
  const auto status = PQresultStatus(rows.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error());
  return rows;
}

Result<void> Connection::prepare(const std::string& name, std::string_view sql) {
  // Parameter types are left for the server to infer.
  Rows rows(PQprepare(conn_, name.c_str(), std::string(sql).c_str(), 0, nullptr));
  if (PQresultStatus(rows.get()) != PGRES_COMMAND_OK) return std::unexpected(error());
  return {};
}

Result<void> Connection::enter_pipeline() {
  if (PQenterPipelineMode(conn_) != 1) return std::unexpected(error());
  return {};
}

Result<void> Connection::send_prepared(const std::string& name, const std::vector<Param>& params) {
  const Values values(params);
  // Only queues the statement; its result is read by sync.
  if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                          values.values.data(), nullptr, nullptr, 0) != 1)
    return std::unexpected(error());
  return {};
}

Result<void> Connection::send(std::string_view sql) {
  // Uses the extended-protocol call with zero parameters rather than a plain query.
  if (PQsendQueryParams(conn_, std::string(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                        0) != 1)
    return std::unexpected(error());
  return {};
}

Result<void> Connection::sync() {
  if (PQpipelineSync(conn_) != 1) return std::unexpected(error());
  ++owed_syncs_;
  // Only the first error is kept. Later results, such as PGRES_PIPELINE_ABORTED for statements
  // after a failed one, are still read so that the pipeline is fully drained. With three
  // statements where the second fails, the outcome is the second one's message.
  Result<void> outcome;
  // Each statement answers a result then a null; the sync point answers PGRES_PIPELINE_SYNC.
  while (owed_syncs_ > 0) {
    Rows rows(PQgetResult(conn_));
    // Null results separate statements. A null on a broken connection means no more results will
    // come, so the owed count is dropped.
    if (!rows) {
      if (broken()) {
        owed_syncs_ = 0;
        return std::unexpected(error());
      }
      continue;
    }
    const auto status = PQresultStatus(rows.get());
    if (status == PGRES_PIPELINE_SYNC) {
      --owed_syncs_;
    } else if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR ||
               status == PGRES_BAD_RESPONSE) {
      if (outcome) outcome = std::unexpected(trimmed(PQresultErrorMessage(rows.get())));
    } else if (status == PGRES_PIPELINE_ABORTED) {
      if (outcome) outcome = std::unexpected(std::string("pipeline aborted"));
    }
  }
  return outcome;
}

void Connection::leave_pipeline() {
  // Nothing to do with no connection or outside pipeline mode.
  if (conn_ == nullptr || PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) return;
  if (!broken()) {
    // Anything sent since the last sync point is answered once a sync follows it.
    if (PQpipelineSync(conn_) == 1) {
      ++owed_syncs_;
      while (owed_syncs_ > 0) {
        Rows rows(PQgetResult(conn_));
        if (!rows) {
          if (broken()) break;
          continue;
        }
        if (PQresultStatus(rows.get()) == PGRES_PIPELINE_SYNC) --owed_syncs_;
      }
    }
  }
  // Cleared whether or not the drain finished.
  owed_syncs_ = 0;
  PQexitPipelineMode(conn_);
}

std::string text(const Rows& rows, int row, int column) {
  // NULL reads as an empty string, so NULL and '' cannot be told apart here. The value's length
  // comes from PQgetlength.
  if (PQgetisnull(rows.get(), row, column)) return {};
  return std::string(PQgetvalue(rows.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(rows.get(), row, column)));
}

int row_count(const Rows& rows) {
  return PQntuples(rows.get());
}

}  // namespace brask::store::pg
