#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brask/server/alerts/hub.h"
#include "brask/server/app.h"
#include "brask/server/approvals/board.h"
#include "brask/server/cluster/cluster.h"
#include "brask/server/http/access.h"
#include "brask/server/http/limits.h"
#include "brask/server/session/otlp_sessions.h"
#include "brask/server/session/runner.h"
#include "brask/store/store.h"

namespace brask::server {

// A fatal start-up or serving failure; its text is the whole message (no error-kind prefix).
template <typename T>
using Fatal = std::expected<T, std::string>;

// Opens the listener on `address`, trying `port` and up to 100 ports above it (never above
// 65535; only `port` when `port_fixed`), writing the "in use" lines and, once bound, the banner
// and the start-up log line.
Fatal<boost::asio::ip::tcp::acceptor> open_listener(boost::asio::io_context& context,
                                                    const boost::asio::ip::address& address,
                                                    std::uint16_t port, bool port_fixed = false);

// The start-up path: checks `access` (http::options_error), builds the router over `state`,
// opens the listener on `access.listen_address`, tells `on_serving` the bound port and serves
// until the listener is closed or fails. Returns only then; a start-up failure comes back at once
// with its message. Runs on an io_context's executor.
boost::asio::awaitable<Fatal<void>> run_server(std::uint16_t port, AppState state,
                                               http::Limits limits,
                                               std::function<void(std::uint16_t)> on_serving,
                                               http::AccessOptions access = {},
                                               bool port_fixed = false);

// Everything a server may be given beyond its port; the defaults are what `serve()` uses.
struct ServerOptions {
  http::Limits limits;
  session::RunLimits runs;
  // Sessions kept at once (see session::SessionMap).
  std::size_t max_sessions = session::kMaxSessions;
  // What each session's record of events may hold.
  session::RecordLimits records;
  // A session fed from outside that gets no event for this long is ended; zero: never.
  std::chrono::milliseconds session_idle{std::chrono::hours(1)};
  // Sessions received over OTLP: their preset, and their own idle end (instead of the above).
  session::OtlpOptions otlp;
  unsigned io_threads = 0;  // 0: one per core, at least two
  // Where to listen, and who may ask: host names, origins, the token.
  http::AccessOptions access;
  // Limits of sessions that name none (hook sessions), and the day's across all sessions.
  harness::BudgetLimits session_budget;
  std::optional<double> daily_budget_usd;
  // How alerts are delivered.
  alerts::HubOptions alerts;
  // Where the sessions are kept across restarts (a SQLite file's path or a PostgreSQL URL); empty:
  // memory only.
  std::string store_path;
  store::StoreOptions store;
  // With an address to advertise, this server shares its PostgreSQL store with others.
  cluster::ClusterOptions cluster;
  // Tool calls held for a person on the dashboard. Here nothing is held unless asked for (a
  // server embedded in a program has no one watching); serve() holds for 50 seconds.
  approvals::Settings approvals;
};

// Why a server given `options` could not share its store as they ask (an advertised address that
// is no http://host:port, a store that is no PostgreSQL database); nothing when they are usable or
// ask for no sharing. `RunningServer::start` refuses them too; callers may say it earlier.
std::optional<std::string> sharing_error(const ServerOptions& options);

// `run_server` on runtimes of its own (threads for requests, a pool for sessions), for callers
// that need to stop it: the Python binding stops it on Ctrl+C, tests when they are done.
class RunningServer {
 public:
  // Binds and starts serving; fails with the start-up error message.
  static Fatal<std::unique_ptr<RunningServer>> start(std::uint16_t port,
                                                     ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Ends the sessions' runs (for a few seconds at most), then both runtimes; the listener is
  // closed and its port free when this returns. Idempotent.
  void stop();

 private:
  RunningServer() = default;

  std::unique_ptr<boost::asio::io_context> context_ = std::make_unique<boost::asio::io_context>();
  // Keeps the request threads running until `stop`, also when start-up has failed.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<alerts::AlertHub> alerts_;
  std::shared_ptr<approvals::ApprovalBoard> approvals_;
  session::SessionStore sessions_;
  std::shared_ptr<session::Runner> runs_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<cluster::Cluster> cluster_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace brask::server
