#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Cloud deployment: the providers and regions a deployment can target. No backend is connected,
// so nothing is ever configured; configuration and deployments are acknowledged.
namespace brask::server::routes::cloud {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list_providers(const AppState& state, Context& context);
boost::asio::awaitable<Response> configure(const AppState& state, Context& context);
boost::asio::awaitable<Response> provider_status(const AppState& state, Context& context);
boost::asio::awaitable<Response> deploy(const AppState& state, Context& context);

}  // namespace brask::server::routes::cloud
