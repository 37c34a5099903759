#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// The built-in skills: listing, lookup, composing, and the author's validate and scaffold helpers.
// Nothing a caller sends is kept.
namespace brask::server::routes::skills {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list(const AppState& state, Context& context);
boost::asio::awaitable<Response> get(const AppState& state, Context& context);
boost::asio::awaitable<Response> compose(const AppState& state, Context& context);
boost::asio::awaitable<Response> validate(const AppState& state, Context& context);
boost::asio::awaitable<Response> scaffold(const AppState& state, Context& context);

}  // namespace brask::server::routes::skills
