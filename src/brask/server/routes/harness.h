#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// What the server can run: the catalogue of agent types, presets and plugins, and its version.
namespace brask::server::routes::harness {

using http::Context;
using http::Response;

// The fixed catalogue document.
boost::asio::awaitable<Response> get(const AppState& state, Context& context);
// Echoes the JSON body as the new configuration; nothing is kept, the catalogue stays as it is.
boost::asio::awaitable<Response> update(const AppState& state, Context& context);
boost::asio::awaitable<Response> versions(const AppState& state, Context& context);
// Placeholders until efficacy is measured over completed sessions.
boost::asio::awaitable<Response> detector_efficacy(const AppState& state, Context& context);
boost::asio::awaitable<Response> strategy_efficacy(const AppState& state, Context& context);

}  // namespace brask::server::routes::harness
