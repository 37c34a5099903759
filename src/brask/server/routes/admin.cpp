/*
 * Handles the admin routes. The key routes go through the process-wide store from keys/key_store.h
 * and turn its records into JSON with to_json, which includes each record's key text. The quota
 * routes answer from a fixed table and echo updates without keeping them. Only key names reach the
 * log.
 */
#include "brask/server/routes/admin.h"

#include "brask/core/log.h"
#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/keys/key_store.h"
#include "brask/server/routes/acknowledge.h"
#include "brask/server/texts.h"

namespace brask::server::routes::admin {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kDefaultKeyName = "default";
// Key texts are secrets: the log names keys, never their text.
inline constexpr std::string_view kLogKeyCreated = "API key {:?} created";
inline constexpr std::string_view kLogKeyNotCreated = "API key {:?} not created: {}";
inline constexpr std::string_view kLogKeyRevoked = "API key {:?} revoked";
inline constexpr std::string_view kKeyNotCreated = "API key not created: {}";
}  // namespace texts

namespace {
namespace asio = boost::asio;
using nlohmann::json;

json quota(std::string_view type, json limit, json current, bool is_hard_limit) {
  return {{"type", type}, {"limit", limit}, {"current", current}, {"is_hard_limit", is_hard_limit}};
}

}  // namespace

asio::awaitable<Response> list_keys(const AppState&, Context&) {
  const auto keys = keys::api_keys().list();
  json records = json::array();
  for (const auto& key : keys) records.push_back(keys::to_json(key));
  co_return Response::json(json{{"keys", std::move(records)}, {"total", keys.size()}});
}

asio::awaitable<Response> create_key(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // A body without a name gets the name "default". Names are not checked for uniqueness, because
  // records are kept by digest.
  auto name = http::text_member(*body, "name", texts::kDefaultKeyName);
  // The scopes are passed to the store as given, with no check against known scope names here.
  auto key = keys::api_keys().create(name, http::text_list_member(*body, "scopes"));
  const auto log = core::logger(core::kLogServer);
  if (!key) {
    // Never issue a key from a weaker source: the client is told the key was not made.
    const auto reason = key.error().message();
    log->error(fmt::runtime(texts::kLogKeyNotCreated), name, reason);
    co_return Response::json(
        json{{"created", false},
             {"error", fmt::format(fmt::runtime(texts::kKeyNotCreated), reason)}},
        500);
  }
  log->info(fmt::runtime(texts::kLogKeyCreated), name);
  co_return Response::json(json{{"created", true}, {"key", keys::to_json(*key)}});
}

asio::awaitable<Response> revoke_key(const AppState&, Context& context) {
  const auto& id = context.params.at("id");
  // The log line is written only when a record was removed. The answer echoes the given id either
  // way.
  if (const auto revoked = keys::api_keys().revoke(id)) {
    core::logger(core::kLogServer)->info(fmt::runtime(texts::kLogKeyRevoked), revoked->name);
  }
  co_return Response::json(json{{"revoked", id}});
}

asio::awaitable<Response> get_quotas(const AppState&, Context&) {
  // The cost figures are floating-point numbers (500.0, 0.0), the others integers.
  static const auto answer =
      Response::json(json{{"quotas", json::array({
                                         quota("sessions_per_day", 100, 0, false),
                                         quota("tokens_per_month", 10000000, 0, true),
                                         quota("cost_per_month", 500.0, 0.0, true),
                                     })}});
  co_return answer;
}

asio::awaitable<Response> update_quotas(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // The body is echoed under "quotas" and not kept, so get_quotas keeps answering with its fixed
  // table.
  co_return updated_echo("quotas", std::move(*body));
}

}  // namespace brask::server::routes::admin
