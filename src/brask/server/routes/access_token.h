#pragma once

#include <string_view>

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// The dashboard page's way in when the server asks for a token: the user enters it once, and the
// page gets it back as an HttpOnly, SameSite=Strict cookie that its requests and its WebSocket
// then carry. Nothing of it is kept in the page. Open to every caller: it checks what it is sent.
namespace brask::server::routes::access_token {

using http::Context;
using http::Response;

inline constexpr std::string_view kPath = "/api/v1/auth/token";

// Whether the server asks for a token, and what this request's credential allows.
boost::asio::awaitable<Response> status(const AppState& state, Context& context);
// Body {"token": TOKEN}: the server's token or an API key. Answers 401 for anything else; with a
// token that is valid, sets the cookie.
boost::asio::awaitable<Response> sign_in(const AppState& state, Context& context);
// Clears the cookie.
boost::asio::awaitable<Response> sign_out(const AppState& state, Context& context);

}  // namespace brask::server::routes::access_token
