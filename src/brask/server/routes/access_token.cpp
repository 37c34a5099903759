/*
 * Handles the token sign-in routes for the dashboard. status and sign_out need no body. sign_in
 * reads {"token"} and asks the access layer for a scope; on success it answers as status would and
 * sets a cookie that holds the same text. All three answer through answer(), which reports the
 * scopes allowed and whether a token is required.
 */
#include "brask/server/routes/access_token.h"

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/texts.h"

namespace brask::server::routes::access_token {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kNoToken =
    "send {\"token\": TOKEN}: the server's token or an API key";
// The page reads nothing of the cookie; a page served over https gets it marked Secure.
inline constexpr std::string_view kCookie = "{}={}; Path=/; HttpOnly; SameSite=Strict{}";
inline constexpr std::string_view kCookieCleared =
    "{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
inline constexpr std::string_view kSecure = "; Secure";
inline constexpr std::string_view kLogSignedIn = "the dashboard page signed in (scope {})";
inline constexpr std::string_view kLogRefused = "a sign-in with an invalid token was refused";
}  // namespace texts

namespace {
namespace asio = boost::asio;
using http::Scope;
using nlohmann::json;

// {"scopes": the scopes `granted` includes, "signed_in", "token_required"}.
Response answer(const http::Access& access, std::optional<Scope> granted) {
  json scopes = json::array();
  // Without a token every request may do everything.
  const auto widest = access.token_required() ? granted.value_or(Scope::none) : Scope::admin;
  for (const auto scope : {Scope::read, Scope::write, Scope::admin}) {
    // A scope is listed when it compares at or below the widest one, and the list follows the
    // order read, write, admin.
    if (scope <= widest) scopes.push_back(http::scope_name(scope));
  }
  return Response::json(json{{"scopes", std::move(scopes)},
                             {"signed_in", access.token_required() && granted.has_value()},
                             {"token_required", access.token_required()}});
}

}  // namespace

asio::awaitable<Response> status(const AppState& state, Context& context) {
  const auto credential = http::Access::credential_of(context.request);
  // A request that carries no credential counts as granted nothing, and the access layer is not
  // asked.
  const auto granted = credential.empty() ? std::nullopt : state.access->grant(credential);
  co_return answer(*state.access, granted);
}

asio::awaitable<Response> sign_in(const AppState& state, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  const auto token = http::optional_text_member(*body, "token");
  if (!token || token->empty()) {
    co_return Response::json(json{{"error", texts::kNoToken}}, 400);
  }
  const auto& access = *state.access;
  // When no token is required, no cookie is set, and the answer lists every scope with signed_in
  // false.
  if (!access.token_required()) co_return answer(access, std::nullopt);
  const auto granted = access.grant(*token);
  const auto log = core::logger(core::kLogServer);
  if (!granted) {
    log->warn("{}", texts::kLogRefused);
    co_return Response::json(json{{"error", texts::kErrTokenInvalid}}, 401);
  }
  // A token the access layer knows but that grants the scope none is answered 403 for lacking
  // read, and gets no cookie.
  if (*granted == Scope::none) {
    const auto lacking = fmt::format(fmt::runtime(texts::kErrScopeMissing), "read");
    co_return Response::json(json{{"error", lacking}}, 403);
  }
  log->info(fmt::runtime(texts::kLogSignedIn), http::scope_name(*granted));
  auto response = answer(access, granted);
  // The Secure flag depends only on the Origin header, so a request with no Origin gets the cookie
  // without that flag.
  const bool secure = context.request.header("origin").starts_with("https://");
  response.headers.emplace_back(
      "set-cookie", fmt::format(fmt::runtime(texts::kCookie), http::kTokenCookie, *token,
                                secure ? texts::kSecure : ""));
  co_return response;
}

asio::awaitable<Response> sign_out(const AppState& state, Context&) {
  // The answer reports nothing granted, even if the request still carries a credential. The cookie
  // is cleared by an empty value with Max-Age=0.
  auto response = answer(*state.access, std::nullopt);
  response.headers.emplace_back(
      "set-cookie", fmt::format(fmt::runtime(texts::kCookieCleared), http::kTokenCookie));
  co_return response;
}

}  // namespace brask::server::routes::access_token
