/*
 * Serves the dashboard's built-in files: its page, stylesheet, main script, page modules and
 * OpenAPI document, each as bytes from assets:: under a content type from texts. Only serve_script
 * reads the request: it looks up a module by the route's name.
 */
#include "brask/server/routes/assets.h"

#include <algorithm>

#include "brask/server/assets.h"
#include "brask/server/texts.h"

namespace brask::server::routes {

boost::asio::awaitable<http::Response> serve_index(http::Context&) {
  co_return http::Response::bytes(texts::kTypeHtml, assets::index_html());
}

boost::asio::awaitable<http::Response> serve_css(http::Context&) {
  co_return http::Response::bytes(texts::kTypeCss, assets::style_css());
}

boost::asio::awaitable<http::Response> serve_js(http::Context&) {
  co_return http::Response::bytes(texts::kTypeJs, assets::app_js());
}

boost::asio::awaitable<http::Response> serve_script(http::Context& context) {
  const auto scripts = assets::scripts();
  // A linear search over scripts() for an exact, case-sensitive match of the name.
  const auto found = std::ranges::find(scripts, std::string_view(context.params.at("name")),
                                       &assets::Script::name);
  if (found == scripts.end())
    co_return http::Response::bytes(texts::kTypeHtml, assets::index_html());
  co_return http::Response::bytes(texts::kTypeJs, found->body);
}

boost::asio::awaitable<http::Response> serve_openapi(http::Context&) {
  co_return http::Response::bytes(texts::kTypeJson, assets::openapi_json());
}

}  // namespace brask::server::routes
