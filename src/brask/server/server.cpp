#include "brask/server/server.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/core/log.h"
#include "brask/server/alerts/kept_alert_store.h"
#include "brask/server/app.h"
#include "brask/server/cluster/forward.h"
#include "brask/server/http/connection.h"
#include "brask/server/http/dispatch.h"
#include "brask/server/kept_settings.h"
#include "brask/server/session/idle_end.h"
#include "brask/server/session/restore.h"
#include "brask/server/session/store.h"
#include "brask/server/texts.h"

namespace brask::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Tokens shorter than this are warned about.
constexpr std::size_t kShortToken = 16;
// How long stopping waits for the runs it has cancelled.
constexpr auto kRunsStopWithin = std::chrono::seconds(5);
// How long stopping waits for held calls to take their answer.
constexpr auto kHeldCallsLeaveWithin = std::chrono::seconds(2);

// Console lines go through C stdio and are flushed at once, so that they keep their order with
// the log lines (same stream) and reach a pipe as they are written.
void console(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Start-up's outcome, settled once by whichever comes first: the bound port or the end.
struct StartUp {
  std::mutex mutex;
  std::promise<Fatal<std::uint16_t>> promise;
  bool settled = false;

  void settle(Fatal<std::uint16_t> outcome) {
    std::lock_guard lock(mutex);
    if (settled) return;
    settled = true;
    promise.set_value(std::move(outcome));
  }
};

// Asks every run to end, then waits until the runner has none left (a few seconds at most).
asio::awaitable<void> end_runs(session::SessionStore sessions,
                               std::shared_ptr<session::Runner> runs) {
  {
    auto all = co_await sessions->lock();
    for (auto& [id, record] : *all) record.cancel_sender.set(true);
  }
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer give_up(executor, kRunsStopWithin);
  auto first = runs->idle() || give_up.async_wait(asio::use_awaitable);
  co_await std::move(first);
}

// How often retention looks at the store.
constexpr auto kSweepEvery = std::chrono::minutes(10);

// Retention, in the background: every little while the store deletes the finished sessions past
// their age or its size (on its writer thread, waited for on the session pool), and the records
// it names are let go here.
asio::awaitable<void> sweep_store(session::SessionStore sessions,
                                  std::shared_ptr<store::Store> kept,
                                  std::shared_ptr<session::Runner> runs) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    auto sweeping = asio::co_spawn(
        runs->pool(),
        [kept]() -> asio::awaitable<std::vector<std::string>> { co_return kept->sweep(); },
        asio::use_awaitable);
    const auto removed = co_await std::move(sweeping);
    if (!removed.empty()) {
      std::vector<session::SessionMap::node_type> let_go;
      {
        auto all = co_await sessions->lock();
        for (const auto& id : removed) {
          const auto found = all->find(id);
          if (found != all->end() && session::is_finished(found->second.status))
            let_go.push_back(all->extract(found));
        }
      }
    }
    timer.expires_after(kSweepEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

void print_banner(const std::string& address) {
  const auto rule = std::string(texts::kBannerRule);
  console(fmt::format("{}\n{}\n{}\n{}\n{}\n\n", rule, texts::kBannerTitle,
                      fmt::format(fmt::runtime(texts::kBannerAddress), address), rule,
                      texts::kBannerStopHint));
}

// What the access options open up beyond the default, said once at start-up.
void log_access(const http::AccessOptions& access) {
  const auto log = core::logger(core::kLogServer);
  if (std::ranges::find(access.allow_origins, "*") != access.allow_origins.end()) {
    log->warn("{}", texts::kLogAnyOrigin);
  }
  if (std::ranges::find(access.allow_hosts, "*") != access.allow_hosts.end()) {
    log->warn("{}", texts::kLogAnyHost);
  }
  if (access.token.empty()) return;
  log->info("{}", texts::kLogTokenRequired);
  if (access.token.size() < kShortToken)
    log->warn(fmt::runtime(texts::kLogShortToken), kShortToken);
}

}  // namespace

Fatal<tcp::acceptor> open_listener(asio::io_context& context, const asio::ip::address& address,
                                   std::uint16_t port, bool port_fixed) {
  const unsigned start = port;
  unsigned current = port;
  const auto log = core::logger(core::kLogServer);
  for (;;) {
    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(current));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      const auto bound = acceptor.local_endpoint(ec);
      if (ec) return std::unexpected(ec.message());
      const auto host = bound.address().to_string();
      // An IPv6 address is written in brackets, as in a URL.
      const auto shown = bound.address().is_v6() ? fmt::format("[{}]:{}", host, bound.port())
                                                 : fmt::format("{}:{}", host, bound.port());
      print_banner(shown);
      log->info(fmt::runtime(texts::kLogStarted), shown);
      return acceptor;
    }
    if (ec != asio::error::address_in_use || port_fixed) {
      return std::unexpected(fmt::format(fmt::runtime(texts::kBindFailed), current, ec.message()));
    }
    const auto line = fmt::format(fmt::runtime(texts::kPortInUse), current, current + 1);
    console(line + "\n");
    log->warn("{}", line);
    ++current;
    if (current > start + 100 || current > 65535) {
      return std::unexpected(fmt::format(fmt::runtime(texts::kNoFreePort), start, current));
    }
  }
}

asio::awaitable<Fatal<void>> run_server(std::uint16_t port, AppState state, http::Limits limits,
                                        std::function<void(std::uint16_t)> on_serving,
                                        http::AccessOptions access, bool port_fixed) {
  const auto executor = co_await asio::this_coro::executor;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  if (auto refused = http::options_error(access)) co_return std::unexpected(std::move(*refused));
  const auto address = asio::ip::make_address(access.listen_address);
  log_access(access);
  auto router = create_app(std::move(state), std::move(access));
  auto acceptor = open_listener(context, address, port, port_fixed);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  if (on_serving) on_serving(acceptor->local_endpoint().port());
  co_await http::accept_loop(*acceptor, std::move(router), limits);
  // The accept loop ends only when the listener is closed under it.
  co_return std::unexpected(std::string(texts::kListenerClosed));
}

std::optional<std::string> sharing_error(const ServerOptions& options) {
  if (options.cluster.advertise.empty()) return std::nullopt;
  if (auto peer = cluster::peer_from(options.cluster.advertise); !peer)
    return fmt::format(fmt::runtime(texts::kBadAdvertise), peer.error());
  if (!store::is_database_url(options.store_path))
    return std::string(texts::kAdvertiseNeedsDatabase);
  return std::nullopt;
}

Fatal<std::unique_ptr<RunningServer>> RunningServer::start(std::uint16_t port,
                                                           ServerOptions options) {
  std::unique_ptr<RunningServer> server(new RunningServer());
  server->runs_ = std::make_shared<session::Runner>(options.runs);
  // Made before anything can fail: stopping a server that did not start closes it too.
  server->approvals_ = std::make_shared<approvals::ApprovalBoard>(std::move(options.approvals));
  if (!options.store_path.empty()) {
    auto opened = store::open_store(options.store_path, options.store);
    if (!opened) return std::unexpected(opened.error().message);
    server->store_ = std::move(*opened);
  }
  // With a store, alert rules are kept in it too.
  auto kept_rules =
      server->store_ ? std::make_shared<alerts::KeptAlertStore>(server->store_) : nullptr;
  std::shared_ptr<alerts::AlertStore> rules = kept_rules
                                                  ? std::shared_ptr<alerts::AlertStore>(kept_rules)
                                                  : std::make_shared<alerts::MemoryAlertStore>();
  server->alerts_ = alerts::AlertHub::create(std::move(rules), options.alerts);
  session::SessionMap sessions(options.max_sessions, options.records, server->alerts_);
  const bool sharing = !options.cluster.advertise.empty();
  if (auto refused = sharing_error(options)) return std::unexpected(std::move(*refused));
  if (server->store_) {
    // Sharing the database, this server drives only the sessions it is asked to (leases).
    auto restored =
        session::restore_sessions(server->store_, sessions, *server->runs_,
                                  sharing ? session::KeptAs::Followed : session::KeptAs::Driven);
    if (!restored) return std::unexpected(restored.error().message);
    keep_settings_in(server->store_);
  }
  server->sessions_ = std::make_shared<async::RwLock<session::SessionMap>>(std::move(sessions));
  if (sharing) {
    server->cluster_ = std::make_shared<cluster::Cluster>(server->store_, options.cluster,
                                                          server->sessions_, server->runs_);
  }
  AppState state{server->sessions_, server->runs_};
  state.alerts = server->alerts_;
  state.store = server->store_;
  state.budgets.session = options.session_budget;
  state.budgets.daily = std::make_shared<harness::DailySpend>(options.daily_budget_usd);
  state.otlp = std::make_shared<session::OtlpReceiver>(options.otlp);
  state.approvals = server->approvals_;
  state.cluster = server->cluster_;
  // Links in alerts lead to the page on the address the server listens on.
  const auto link_host =
      options.access.listen_address == "0.0.0.0" || options.access.listen_address == "::"
          ? std::string("127.0.0.1")
          : options.access.listen_address;

  // Settled once: with the bound port, or with the failure that ended start-up.
  auto outcome = std::make_shared<StartUp>();
  auto bound = outcome->promise.get_future();
  auto serving = run_server(
      port, std::move(state), options.limits,
      [outcome, hub = server->alerts_, link_host](std::uint16_t at) {
        const bool v6 = link_host.find(':') != std::string::npos;
        hub->set_base_url(
            fmt::format("http://{}{}{}:{}", v6 ? "[" : "", link_host, v6 ? "]" : "", at));
        outcome->settle(at);
      },
      // A server the others reach at its advertised address does not move to another port.
      std::move(options.access), sharing);
  asio::co_spawn(*server->context_, std::move(serving),
                 [outcome](const std::exception_ptr& error, Fatal<void> ended) {
                   if (error) {
                     outcome->settle(std::unexpected(std::string(texts::kServingFailed)));
                   } else if (!ended) {
                     outcome->settle(std::unexpected(ended.error()));
                   }
                 });
  if (server->store_) {
    asio::co_spawn(*server->context_, sweep_store(server->sessions_, server->store_, server->runs_),
                   http::log_task_escape);
  }
  // Only the server that drives a session ends it for idleness.
  const auto driven_here = [cluster = server->cluster_](const session::SessionState& record) {
    return !cluster || cluster->drives(record.id);
  };
  if (options.session_idle.count() > 0) {
    asio::co_spawn(*server->context_,
                   session::end_idle_sessions(server->sessions_, options.session_idle,
                                              [driven_here](const session::SessionState& record) {
                                                return !session::is_otlp_session(record) &&
                                                       driven_here(record);
                                              }),
                   http::log_task_escape);
  }
  if (options.otlp.idle.count() > 0) {
    asio::co_spawn(*server->context_,
                   session::end_idle_sessions(server->sessions_, options.otlp.idle,
                                              [driven_here](const session::SessionState& record) {
                                                return session::is_otlp_session(record) &&
                                                       driven_here(record);
                                              }),
                   http::log_task_escape);
  }
  server->work_.emplace(server->context_->get_executor());
  const unsigned threads = options.io_threads != 0
                               ? options.io_threads
                               : std::max(2U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    server->threads_.emplace_back([context = server->context_.get()] { context->run(); });
  }
  auto started = bound.get();
  if (!started) return std::unexpected(started.error());
  server->port_ = *started;
  if (server->cluster_) {
    // What another server changed in the settings kept beside the sessions is taken back here.
    server->cluster_->start(server->context_->get_executor(), [store = server->store_, kept_rules] {
      reload_settings(store);
      kept_rules->reload();
    });
  }
  return server;
}

void RunningServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Stops following the other servers while the request threads still run.
  if (cluster_) cluster_->stop();
  // Calls held for a person are answered "ask" (the assistant asks at its terminal), and given a
  // moment to go out while the request threads still run.
  approvals_->close();
  const auto give_up = std::chrono::steady_clock::now() + kHeldCallsLeaveWithin;
  while (approvals_->waiting() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Runs first, while the request threads still serve what the runs wait on (the store's lock):
  // nothing that runs on the session pool may be left when its threads go.
  runs_->close();
  auto ended = asio::co_spawn(*context_, end_runs(sessions_, runs_), asio::use_future);
  ended.wait_for(kRunsStopWithin + std::chrono::seconds(1));
  runs_->stop();
  work_.reset();
  context_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Drops every connection and the listener, whose port is free from here on.
  context_.reset();
  // Ends the delivery thread; the outbox lives in memory, so alerts still owed go with it.
  if (alerts_) alerts_->stop();
  // Commits what is still queued, then closes the file.
  if (store_) stop_keeping_settings();
  if (cluster_) cluster_->leave();
  cluster_.reset();
  store_.reset();
}

RunningServer::~RunningServer() {
  stop();
}

}  // namespace brask::server
