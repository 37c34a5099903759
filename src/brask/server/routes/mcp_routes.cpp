/*
 * Manages the MCP server registry held by `governance::mcp_client()`: it lists, adds and removes
 * servers and logs each change. The gateway and server status answers are fixed at not_started.
 * Both start routes only read a port from the body and echo it. The discovery, tool and resource
 * answers are built once and kept in function statics.
 */
#include "brask/server/routes/mcp_routes.h"

#include <string_view>

#include "brask/core/log.h"
#include "brask/governance/mcp.h"
#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/mcp_json.h"

namespace brask::server::routes::mcp_routes {
namespace texts {
inline constexpr std::string_view kUnnamedServer = "unnamed";
inline constexpr std::string_view kDefaultTransport = "stdio";
inline constexpr std::string_view kNotStarted = "not_started";
inline constexpr std::string_view kStarted = "started";
// Names are written escaped and quoted, so a name cannot forge a log line.
inline constexpr std::string_view kLogAdded = "MCP server {:?} added ({} {:?}); {} in the registry";
// The name is formatted with `{:?}`, so it is written escaped and quoted.
inline constexpr std::string_view kLogRemoved = "MCP server {:?} removed ({} entries)";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Neither start route runs anything: it echoes the port it would have used.
Response acknowledge_start(const Context& context, const char* member) {
  // The body must parse. The port falls back to `kDefaultMcpPort` when `count_member` gives
  // nothing. For example, `{"port": 9000}` with member "gateway" answers `{"gateway": "started",
  // "port": 9000}`.
  const auto body = http::read_json_body(context.request);
  if (!body) return body.error();
  const auto port = http::count_member(*body, "port").value_or(governance::kDefaultMcpPort);
  return Response::json(json{{member, texts::kStarted}, {"port", port}});
}

}  // namespace

asio::awaitable<Response> list_servers(const AppState&, Context&) {
  // The count is the size of the same snapshot that is listed.
  const auto servers = governance::mcp_client().servers();
  co_return Response::json(json{{"servers", servers}, {"count", servers.size()}});
}

asio::awaitable<Response> add_server(const AppState&, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  // The initializers follow the order of `McpServerConfig`'s fields: name, transport, endpoint.
  governance::McpServerConfig config{
      http::text_member(*body, "name", texts::kUnnamedServer),
      http::text_member(*body, "transport", texts::kDefaultTransport),
      http::text_member(*body, "endpoint", ""),
  };
  // Copied so that the answer can move its own string while `config` stays whole for the log line.
  auto name = config.name;
  // `add_server`'s return value is logged as the number of entries in the registry and returned as
  // "count".
  const auto count = governance::mcp_client().add_server(config);
  core::logger(core::kLogServer)
      ->info(fmt::runtime(texts::kLogAdded), name, config.transport, config.endpoint, count);
  co_return Response::json(json{{"added", std::move(name)}, {"count", count}});
}

asio::awaitable<Response> remove_server(const AppState&, Context& context) {
  const auto& name = context.params.at("name");
  // The answer names the server even when nothing was removed. The count goes only to the log.
  const auto removed = governance::mcp_client().remove_servers(name);
  core::logger(core::kLogServer)->info(fmt::runtime(texts::kLogRemoved), name, removed);
  co_return Response::json(json{{"removed", name}});
}

asio::awaitable<Response> discover(const AppState&, Context&) {
  static const json answer{{"discovered", json::array()}, {"count", 0}};
  co_return Response::json(answer);
}

asio::awaitable<Response> gateway_status(const AppState&, Context&) {
  static const json answer{{"gateway", texts::kNotStarted}, {"port", 0}, {"upstream_count", 0}};
  co_return Response::json(answer);
}

asio::awaitable<Response> start_gateway(const AppState&, Context& context) {
  co_return acknowledge_start(context, "gateway");
}

asio::awaitable<Response> brask_server_status(const AppState&, Context&) {
  static const json answer{{"mcp_server", texts::kNotStarted}, {"port", 0}};
  co_return Response::json(answer);
}

asio::awaitable<Response> start_brask_server(const AppState&, Context& context) {
  co_return acknowledge_start(context, "mcp_server");
}

asio::awaitable<Response> list_tools(const AppState&, Context&) {
  // Built on the first request from the `mcp_tools()` table, keeping only each tool's name and
  // description.
  static const auto answer = [] {
    auto tools = json::array();
    for (const auto& tool : governance::mcp_tools()) {
      tools.push_back(json{{"name", tool.name}, {"description", tool.description}});
    }
    return json{{"tools", std::move(tools)}};
  }();
  co_return Response::json(answer);
}

asio::awaitable<Response> list_resources(const AppState&, Context&) {
  static const auto answer = [] {
    auto resources = json::array();
    for (const auto& resource : governance::mcp_resources()) {
      resources.push_back(json{{"uri", resource.uri}, {"description", resource.description}});
    }
    return json{{"resources", std::move(resources)}};
  }();
  co_return Response::json(answer);
}

}  // namespace brask::server::routes::mcp_routes
