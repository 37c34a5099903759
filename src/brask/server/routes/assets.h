#pragma once

#include "brask/server/http/message.h"

namespace brask::server::routes {

boost::asio::awaitable<http::Response> serve_index(http::Context& context);
boost::asio::awaitable<http::Response> serve_css(http::Context& context);
boost::asio::awaitable<http::Response> serve_js(http::Context& context);
// One of the page's modules, /js/{name}; a name that is none answers the page, as any unknown path.
boost::asio::awaitable<http::Response> serve_script(http::Context& context);
// The OpenAPI document of every route (src/brask/server/assets/openapi.json).
boost::asio::awaitable<http::Response> serve_openapi(http::Context& context);

}  // namespace brask::server::routes
