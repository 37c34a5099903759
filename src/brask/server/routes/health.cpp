#include "brask/server/routes/health.h"

#include "brask/server/cluster/cluster.h"

#include "brask/core/version.h"
#include "brask/server/health_figures.h"
#include "brask/server/routes/session_answer.h"

namespace brask::server::routes::health {
namespace texts {
inline constexpr std::string_view kHealthy = "ok";
inline constexpr std::string_view kStoreKind = "in_memory";
inline constexpr std::string_view kStoreMemory = "memory";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Where the sessions are kept: {"kind": "memory"}, or the store's kind and path (a database's
// URL, without its password) with what it has
// done (commits, failures, whether it writes now, what retention removed, its size).
json store_json(const AppState& state) {
  if (!state.store) return json{{"kind", texts::kStoreMemory}};
  const auto figures = state.store->figures();
  return json{{"kind", state.store->kind()},
              {state.store->path_member(), state.store->path()},
              {"writable", figures.writable},
              {"commits", figures.commits},
              {"failed_commits", figures.failed_commits},
              {"retention_removed", figures.retention_removed},
              {"bytes", figures.bytes}};
}

// With other servers on the same database: this server's id and address, its lease length, and
// what it drives and did among them.
json servers_json(const cluster::Cluster& cluster) {
  const auto figures = cluster.figures();
  return json{{"server_id", cluster.id()},
              {"address", cluster.address()},
              {"lease_seconds", cluster.lease().count() / 1000},
              {"driven", figures.driven},
              {"taken_over", figures.taken_over},
              {"forwarded", figures.forwarded}};
}

}  // namespace

asio::awaitable<Response> get(const AppState&, Context&) {
  auto& figures = process_health_figures();
  const auto requests = figures.count_request();
  const auto uptime = figures.uptime_secs();
  co_return Response::json(
      json{{"status", texts::kHealthy}, {"uptime_secs", uptime}, {"requests", requests}});
}

asio::awaitable<Response> status(const AppState& state, Context&) {
  auto& figures = process_health_figures();
  const auto uptime = figures.uptime_secs();
  // How full the session store is, and how many finished sessions it has let go to make room.
  const auto store = [](const session::SessionMap& sessions) {
    return json{
        {"kept", sessions.size()}, {"limit", sessions.limit()}, {"evicted", sessions.evicted()}};
  };
  auto sessions = co_await read_sessions(state, store);
  auto answer = json{{"version", core::version()},
                     {"uptime_secs", uptime},
                     {"requests", figures.requests()},
                     {"sessions", std::move(sessions)},
                     {"store", store_json(state)}};
  if (state.cluster) answer["cluster"] = servers_json(*state.cluster);
  co_return Response::json(answer);
}

asio::awaitable<Response> readiness(const AppState& state, Context&) {
  static const auto answer = Response::json(
      json{{"ready", true}, {"store", texts::kStoreKind}, {"version", core::version()}});
  if (state.store) {
    co_return Response::json(
        json{{"ready", true}, {"store", state.store->kind()}, {"version", core::version()}});
  }
  co_return answer;
}

}  // namespace brask::server::routes::health
