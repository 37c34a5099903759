#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// The MCP server registry and the reports on discovery, the gateway and the system's own MCP
// server. Only the registry keeps state; nothing here runs an MCP server or sends MCP traffic.
namespace brask::server::routes::mcp_routes {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list_servers(const AppState& state, Context& context);
boost::asio::awaitable<Response> add_server(const AppState& state, Context& context);
// Removes every entry with the name; the answer names it whether or not any existed.
boost::asio::awaitable<Response> remove_server(const AppState& state, Context& context);
boost::asio::awaitable<Response> discover(const AppState& state, Context& context);
boost::asio::awaitable<Response> gateway_status(const AppState& state, Context& context);
boost::asio::awaitable<Response> start_gateway(const AppState& state, Context& context);
boost::asio::awaitable<Response> brask_server_status(const AppState& state, Context& context);
boost::asio::awaitable<Response> start_brask_server(const AppState& state, Context& context);
boost::asio::awaitable<Response> list_tools(const AppState& state, Context& context);
boost::asio::awaitable<Response> list_resources(const AppState& state, Context& context);

}  // namespace brask::server::routes::mcp_routes
