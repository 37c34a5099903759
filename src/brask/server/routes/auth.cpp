/*
 * Answers the single sign-on routes with fixed or echoed values; AppState is never read and
 * nothing is stored. Fixed answers are built once in function-local statics and returned on every
 * call. update_config and invite_user read the JSON body and echo part of it, and remove_user
 * echoes the email from the path.
 */
#include "brask/server/routes/auth.h"

#include <array>

#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/acknowledge.h"
#include "brask/server/texts.h"

namespace brask::server::routes::auth {
namespace texts {
using namespace server::texts;
inline constexpr std::array<std::string_view, 4> kProviders = {"okta", "azure_ad",
                                                               "google_workspace", "custom_oidc"};
inline constexpr std::string_view kDefaultRole = "viewer";
inline constexpr std::string_view kLocalMode = "SSO not configured. Running in local mode.";
inline constexpr std::string_view kNotConfigured = "SSO not configured";
}  // namespace texts

namespace {
namespace asio = boost::asio;
using nlohmann::json;
}  // namespace

asio::awaitable<Response> get_config(const AppState&, Context&) {
  // Built on the first call; C++ makes initialisation of a local static happen once even with
  // concurrent callers.
  static const auto answer = Response::json(json{
      {"sso", nullptr},
      {"jit_provisioning",
       {{"enabled", false}, {"default_role", texts::kDefaultRole}, {"allowed_domains", nullptr}}},
      {"session_duration_hours", 24},
      {"mfa_required", false},
      {"providers", texts::kProviders},
  });
  co_return answer;
}

asio::awaitable<Response> update_config(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  // A body that is not valid JSON returns the reader's own error response.
  if (!body) co_return std::move(body.error());
  co_return updated_echo("config", std::move(*body));
}

asio::awaitable<Response> status(const AppState&, Context&) {
  static const auto answer = Response::json(
      json{{"authenticated", false}, {"user", nullptr}, {"message", texts::kLocalMode}});
  co_return answer;
}

asio::awaitable<Response> list_users(const AppState&, Context&) {
  static const auto answer = Response::json(json{{"users", json::array()}, {"total", 0}});
  co_return answer;
}

asio::awaitable<Response> invite_user(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // With "" as the default passed to text_member when no email is given.
  co_return Response::json(json{{"invited", http::text_member(*body, "email", "")}});
}

asio::awaitable<Response> remove_user(const AppState&, Context& context) {
  // The email is echoed from the path as given, with no check of its form.
  co_return Response::json(json{{"removed", context.params.at("email")}});
}

asio::awaitable<Response> test_connection(const AppState&, Context&) {
  static const auto answer =
      Response::json(json{{"connected", false}, {"message", texts::kNotConfigured}});
  co_return answer;
}

}  // namespace brask::server::routes::auth
