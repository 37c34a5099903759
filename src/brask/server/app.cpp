// The route table, in registration order. Later areas add their rows here and nowhere else.
#include "brask/server/app.h"

#include "brask/server/alerts/hub.h"
#include "brask/server/cluster/routing.h"
#include "brask/server/durable.h"
#include "brask/server/keys/key_store.h"
#include "brask/server/routes/access_token.h"
#include "brask/server/routes/admin.h"
#include "brask/server/routes/alerts.h"
#include "brask/server/routes/analytics.h"
#include "brask/server/routes/approvals.h"
#include "brask/server/routes/assets.h"
#include "brask/server/routes/audit.h"
#include "brask/server/routes/auth.h"
#include "brask/server/routes/cloud.h"
#include "brask/server/routes/compliance.h"
#include "brask/server/routes/export_routes.h"
#include "brask/server/routes/external_sessions.h"
#include "brask/server/routes/harness.h"
#include "brask/server/routes/health.h"
#include "brask/server/routes/hooks.h"
#include "brask/server/routes/marketplace.h"
#include "brask/server/routes/mcp_routes.h"
#include "brask/server/routes/meta.h"
#include "brask/server/routes/otlp.h"
#include "brask/server/routes/sessions.h"
#include "brask/server/routes/skills.h"
#include "brask/server/routes/stream.h"
#include "brask/server/ws/handler.h"

namespace brask::server {
namespace {

// What a request needs of its credential when the server has a token: everything under /api and
// the WebSocket need one, the admin and auth routes the admin scope, other reads (streams too)
// read and changes write. The page and its files need none, nor the route that trades the token
// for the page's cookie. The OTLP receiver, outside /api, changes sessions: it needs write.
std::optional<http::Scope> scope_of(const http::Request& request) {
  // The tests run in order and the first match decides. The token route is tested first, so it
  // stays exempt even if its path falls under /api/.
  const std::string_view path = request.path;
  if (path == routes::access_token::kPath) return std::nullopt;
  // These two paths need write whatever the method, so a GET on them needs write as well.
  if (path == routes::otlp::kTracesPath) return http::Scope::write;
  if (path == routes::otlp::kGrpcExportPath) return http::Scope::write;
  // "/api" without the trailing slash, "/style.css" and any unregistered path all return no scope
  // here.
  if (path != "/ws" && !path.starts_with("/api/")) return std::nullopt;
  // Checked before the method, so even GET /api/v1/auth/status needs admin.
  if (path.starts_with("/api/v1/admin/") || path.starts_with("/api/v1/auth/")) {
    return http::Scope::admin;
  }
  // The method is compared exactly: only "GET" and "HEAD" are reads, and anything else (OPTIONS,
  // "get", PATCH) needs write. "/ws" reaches this line and, being a GET route, needs read.
  return request.method == "GET" || request.method == "HEAD" ? http::Scope::read
                                                             : http::Scope::write;
}

}  // namespace

// Builds an AppState from the session store and the runner alone; every other field keeps the
// default its declaration gives, so there is no durable store and no cluster.
std::shared_ptr<const http::Router> create_app(session::SessionStore store,
                                               std::shared_ptr<session::Runner> runs,
                                               http::AccessOptions access) {
  return create_app(AppState{std::move(store), std::move(runs)}, std::move(access));
}

// Fills in the defaults the handlers rely on, makes the access layer, freezes the state, and
// registers the routes in table order.
std::shared_ptr<const http::Router> create_app(AppState shared, http::AccessOptions access) {
  // The hub is made here when the caller gave none, so every alerts handler may dereference
  // state.alerts without a check; alerts made this way live in memory only.
  if (!shared.alerts) {
    shared.alerts = alerts::AlertHub::create(std::make_shared<alerts::MemoryAlertStore>());
  }
  // Any access the caller put in `shared` is replaced. The layer is built from the options, from a
  // lookup of an API key's scopes in the key store, and from scope_of for the scope each request
  // needs. This has to happen before the state turns const on the next line.
  shared.access = std::make_shared<const http::Access>(
      std::move(access), [](std::string_view key) { return keys::api_keys().scopes_of(key); },
      scope_of);
  // From here on the state cannot be reassigned. Every handler captures this same pointer, which
  // keeps AppState alive as long as the router's handlers, and the guard at the end of the table
  // reads its access.
  auto state = std::make_shared<const AppState>(std::move(shared));
  // Binds a handler of the form f(state, context) to the shared state.
  const auto with = [state](auto handler) {
    // `handler` is copied into the closure. Each registered route gets its own closure, but all of
    // them share one state.
    return http::Handler([state, handler](http::Context& context) {
      // With a durable store, a request whose method may_write accepts has its answer passed
      // through answer_durably. Every other request, and all of them when there is no store, gets
      // the handler's answer unchanged.
      if (state->store && may_write(context.request.method))
        return answer_durably(state->store, handler(*state, context));
      return handler(*state, context);
    });
  };

  // A route that drives a session (`which` names it): with other servers on the database, only the
  // server that drives the session answers it.
  const auto driving = [state, with](auto handler, cluster::SessionOf which) {
    // The local handler is wrapped by `with` first, so the durable path lies inside the cluster
    // decision: a request forwarded to another server does not reach it here.
    auto here = with(handler);
    // On a lone server the route is exactly the `with`-wrapped handler, with no cluster lookup on
    // each request.
    if (!state->cluster) return here;
    return http::Handler([state, here, which](http::Context& context) {
      // `which` tells drive_or_forward where to find the session: the {id} path segment (in_path)
      // or the request body (session_in_body, used by the hook and the approval-hold routes).
      return cluster::drive_or_forward(state->cluster, context, which, here);
    });
  };
  // A route that makes a session: the server that made it drives it.
  const auto making = [state, with](auto handler) {
    // Wrapped the same way as in `driving`, but there is no session yet to look up, so no `which`
    // is needed.
    auto here = with(handler);
    if (!state->cluster) return here;
    return http::Handler([state, here](http::Context& context) {
      // The made session's owner is decided by drive_made, with `here` as the local handler.
      return cluster::drive_made(state->cluster, context, here);
    });
  };
  // A short name for the table rows whose session is the {id} in their path.
  const auto in_path = cluster::session_in_path;

  // The router is built mutable so the chained calls can register each row. The openapi, page and
  // script routes further down use http::Handler directly, not `with`, so they never see AppState
  // or the durable path.
  auto router = std::make_shared<http::Router>();
  (*router)
      .route("GET", "/api/v1/health", with(routes::health::get))
      .route("GET", "/api/v1/status", with(routes::health::status))
      .route("GET", "/api/v1/health/readiness", with(routes::health::readiness))
      .route("GET", "/api/v1/sessions", with(routes::sessions::list))
      .route("POST", "/api/v1/sessions", making(routes::sessions::create))
      .route("GET", "/api/v1/sessions/{id}", with(routes::sessions::get))
      .route("DELETE", "/api/v1/sessions/{id}", driving(routes::sessions::remove, in_path))
      .route("GET", "/api/v1/sessions/{id}/stream", with(routes::stream::session_stream))
      .route("GET", "/api/v1/sessions/{id}/checkpoints", with(routes::sessions::checkpoints))
      .route("POST", "/api/v1/sessions/{id}/pause", driving(routes::sessions::pause, in_path))
      .route("POST", "/api/v1/sessions/{id}/resume", driving(routes::sessions::resume, in_path))
      .route("POST", "/api/v1/sessions/{id}/events",
             driving(routes::external_sessions::events, in_path))
      .route("GET", "/api/v1/sessions/{id}/issues", with(routes::sessions::issues))
      .route("GET", "/api/v1/sessions/{id}/events", with(routes::sessions::recorded_events))
      .route("GET", "/api/v1/sessions/{id}/interventions", with(routes::sessions::interventions))
      .route("POST", "/api/v1/sessions/{id}/complete",
             driving(routes::external_sessions::complete, in_path))
      .route("GET", "/api/v1/sessions/{id}/audit", with(routes::audit::get_audit))
      .route("GET", "/api/v1/sessions/{id}/audit/report", with(routes::audit::get_report))
      .route("GET", "/api/v1/sessions/{id}/audit/export", with(routes::audit::export_audit))
      .route("GET", "/api/v1/sessions/{id}/audit/replay", with(routes::audit::replay))
      .route("POST", "/api/v1/hooks/claude-code",
             driving(routes::hooks::claude_code, cluster::session_in_body))
      .route("GET", "/api/v1/approvals", with(routes::approvals::list))
      .route("POST", "/api/v1/approvals",
             driving(routes::approvals::hold, cluster::session_in_body))
      .route("POST", "/api/v1/approvals/{id}", with(routes::approvals::answer))
      .route("GET", "/api/v1/harness", with(routes::harness::get))
      .route("PUT", "/api/v1/harness", with(routes::harness::update))
      .route("GET", "/api/v1/harness/versions", with(routes::harness::versions))
      .route("GET", "/api/v1/harness/detectors/efficacy", with(routes::harness::detector_efficacy))
      .route("GET", "/api/v1/harness/strategies/efficacy", with(routes::harness::strategy_efficacy))
      .route("GET", "/api/v1/compliance/frameworks", with(routes::compliance::list_frameworks))
      .route("GET", "/api/v1/compliance/report", with(routes::compliance::get_report))
      .route("POST", "/api/v1/compliance/report", with(routes::compliance::generate_report))
      .route("GET", "/api/v1/compliance/checklist", with(routes::compliance::get_checklist))
      .route("GET", "/api/v1/skills", with(routes::skills::list))
      .route("GET", "/api/v1/skills/{name}", with(routes::skills::get))
      .route("POST", "/api/v1/skills/compose", with(routes::skills::compose))
      .route("POST", "/api/v1/skills/validate", with(routes::skills::validate))
      .route("POST", "/api/v1/skills/scaffold", with(routes::skills::scaffold))
      .route("GET", "/api/v1/mcp/servers", with(routes::mcp_routes::list_servers))
      .route("POST", "/api/v1/mcp/servers", with(routes::mcp_routes::add_server))
      .route("DELETE", "/api/v1/mcp/servers/{name}", with(routes::mcp_routes::remove_server))
      .route("GET", "/api/v1/mcp/discover", with(routes::mcp_routes::discover))
      .route("GET", "/api/v1/mcp/gateway", with(routes::mcp_routes::gateway_status))
      .route("POST", "/api/v1/mcp/gateway", with(routes::mcp_routes::start_gateway))
      .route("GET", "/api/v1/mcp/server", with(routes::mcp_routes::brask_server_status))
      .route("POST", "/api/v1/mcp/server", with(routes::mcp_routes::start_brask_server))
      .route("GET", "/api/v1/mcp/server/tools", with(routes::mcp_routes::list_tools))
      .route("GET", "/api/v1/mcp/server/resources", with(routes::mcp_routes::list_resources))
      .route("GET", "/api/v1/auth/config", with(routes::auth::get_config))
      .route("PUT", "/api/v1/auth/config", with(routes::auth::update_config))
      .route("GET", "/api/v1/auth/status", with(routes::auth::status))
      .route("GET", "/api/v1/auth/users", with(routes::auth::list_users))
      .route("POST", "/api/v1/auth/users", with(routes::auth::invite_user))
      .route("DELETE", "/api/v1/auth/users/{email}", with(routes::auth::remove_user))
      .route("POST", "/api/v1/auth/test", with(routes::auth::test_connection))
      .route("GET", routes::access_token::kPath, with(routes::access_token::status))
      .route("POST", routes::access_token::kPath, with(routes::access_token::sign_in))
      .route("DELETE", routes::access_token::kPath, with(routes::access_token::sign_out))
      .route("GET", "/api/v1/export/configs", with(routes::export_routes::list_configs))
      .route("PUT", "/api/v1/export/configs", with(routes::export_routes::update_config))
      .route("POST", "/api/v1/export/test/{target}", with(routes::export_routes::test_connection))
      .route("POST", "/api/v1/export/trigger", with(routes::export_routes::trigger_export))
      .route("GET", "/api/v1/export/alerting", with(routes::export_routes::get_alert_config))
      .route("PUT", "/api/v1/export/alerting", with(routes::export_routes::update_alert_config))
      .route("GET", "/api/v1/alerts/rules", with(routes::alerts::list_rules))
      .route("POST", "/api/v1/alerts/rules", with(routes::alerts::add_rule))
      .route("DELETE", "/api/v1/alerts/rules/{id}", with(routes::alerts::remove_rule))
      .route("GET", "/api/v1/alerts/deliveries", with(routes::alerts::deliveries))
      .route("GET", "/api/v1/marketplace/search", with(routes::marketplace::search))
      .route("GET", "/api/v1/marketplace/plugins/{name}", with(routes::marketplace::get_plugin))
      .route("DELETE", "/api/v1/marketplace/plugins/{name}", with(routes::marketplace::uninstall))
      .route("GET", "/api/v1/marketplace/installed", with(routes::marketplace::list_installed))
      .route("POST", "/api/v1/marketplace/install", with(routes::marketplace::install))
      .route("POST", "/api/v1/marketplace/publish", with(routes::marketplace::publish))
      .route("GET", "/api/v1/cloud/providers", with(routes::cloud::list_providers))
      .route("POST", "/api/v1/cloud/providers/{provider}/configure", with(routes::cloud::configure))
      .route("GET", "/api/v1/cloud/providers/{provider}/status",
             with(routes::cloud::provider_status))
      .route("POST", "/api/v1/cloud/deploy", with(routes::cloud::deploy))
      .route("GET", "/api/v1/analytics/overview", with(routes::analytics::overview))
      .route("GET", "/api/v1/analytics/tokens", with(routes::analytics::tokens))
      .route("GET", "/api/v1/analytics/costs", with(routes::analytics::costs))
      .route("GET", "/api/v1/analytics/interventions", with(routes::analytics::interventions))
      .route("GET", "/api/v1/analytics/health", with(routes::analytics::health))
      .route("GET", "/api/v1/analytics/activity", with(routes::analytics::activity))
      .route("POST", "/api/v1/meta/improve", with(routes::meta::improve))
      .route("GET", "/api/v1/meta/weaknesses", with(routes::meta::weaknesses))
      .route("GET", "/api/v1/meta/edits", with(routes::meta::edits))
      .route("POST", "/api/v1/meta/edits/{id}/accept", with(routes::meta::accept_edit))
      .route("POST", "/api/v1/meta/edits/{id}/reject", with(routes::meta::reject_edit))
      .route("GET", "/api/v1/meta/ab-tests", with(routes::meta::ab_tests))
      .route("GET", "/api/v1/admin/keys", with(routes::admin::list_keys))
      .route("POST", "/api/v1/admin/keys", with(routes::admin::create_key))
      .route("DELETE", "/api/v1/admin/keys/{id}", with(routes::admin::revoke_key))
      .route("GET", "/api/v1/admin/quotas", with(routes::admin::get_quotas))
      .route("PUT", "/api/v1/admin/quotas", with(routes::admin::update_quotas))
      .route("POST", routes::otlp::kTracesPath, with(routes::otlp::traces))
      .route("POST", routes::otlp::kGrpcExportPath, with(routes::otlp::grpc_export))
      // Beside the table: the API's own description.
      .route("GET", "/api/v1/openapi.json", http::Handler(routes::serve_openapi))
      .route("GET", "/ws", http::SocketHandler([state](std::shared_ptr<http::WebSocket> socket) {
               // The socket route gets the upgraded socket rather than a Context, so it is wrapped
               // neither by `with` nor by `driving` and does no durable or cluster handling. It
               // still passes the guard, which asks for the read scope on "/ws".
               return ws::handle_socket(*state, std::move(socket));
             }))
      .route("GET", "/style.css", http::Handler(routes::serve_css))
      .route("GET", "/app.js", http::Handler(routes::serve_js))
      .route("GET", "/js/{name}", http::Handler(routes::serve_script))
      .route("GET", "/", http::Handler(routes::serve_index))
      .fallback(http::Handler(routes::serve_index))
      .guard(state->access);
  // The router is returned as const, so no row can be added after create_app returns.
  return router;
}

}  // namespace brask::server
