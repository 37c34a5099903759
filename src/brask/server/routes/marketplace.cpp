/*
 * Answers the marketplace routes without any registry. Search returns an empty list and echoes the
 * query. Plugin detail returns the same placeholder for every name, marked not found. Install,
 * uninstall and publish echo the name with a status. The installed list is a constant built once.
 */
#include "brask/server/routes/marketplace.h"

#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/texts.h"

namespace brask::server::routes::marketplace {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kNotConnected = "Marketplace registry not connected";
// Reported for every plugin name, whether or not such a plugin exists.
inline constexpr std::string_view kPlaceholderVersion = "0.1.0";
inline constexpr std::string_view kPlaceholderDescription = "Plugin detail";
inline constexpr std::string_view kNotFound = "not_found";
}  // namespace texts

namespace {
namespace asio = boost::asio;
using nlohmann::json;
}  // namespace

// `plugin_type` is accepted (and checked like `q`) but narrows nothing.
asio::awaitable<Response> search(const AppState&, Context& context) {
  // The result is the `std::map` used by the other routes, so both names are read from it.
  auto query = http::read_query_fields(context.request, {"q", "plugin_type"});
  if (!query) co_return std::move(query.error());
  // `operator[]` inserts an empty value when `q` is absent, so the answer then echoes an empty
  // query.
  co_return Response::json(json{{"plugins", json::array()},
                                {"query", (*query)["q"]},
                                {"total", 0},
                                {"message", texts::kNotConnected}});
}

asio::awaitable<Response> get_plugin(const AppState&, Context& context) {
  // The path name is echoed with the fixed placeholders and a `not_found` error.
  co_return Response::json(json{{"name", context.params.at("name")},
                                {"version", texts::kPlaceholderVersion},
                                {"description", texts::kPlaceholderDescription},
                                {"error", texts::kNotFound}});
}

asio::awaitable<Response> uninstall(const AppState&, Context& context) {
  co_return Response::json(
      json{{"uninstalled", context.params.at("name")}, {"status", texts::kStatusOk}});
}

asio::awaitable<Response> list_installed(const AppState&, Context&) {
  static const auto answer = Response::json(json{{"installed", json::array()}, {"total", 0}});
  co_return answer;
}

asio::awaitable<Response> install(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // A body without `name` gives an empty "installed" value, still with status ok.
  co_return Response::json(
      json{{"installed", http::text_member(*body, "name", "")}, {"status", texts::kStatusOk}});
}

asio::awaitable<Response> publish(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // Answers queued, where install and uninstall answer ok.
  co_return Response::json(
      json{{"published", http::text_member(*body, "name", "")}, {"status", texts::kStatusQueued}});
}

}  // namespace brask::server::routes::marketplace
