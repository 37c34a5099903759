/*
 * Handles alert rules and their deliveries, all working on the store held by state.alerts.
 * add_rule validates the body with read_rule and enforces the rule limit. It then stamps a
 * server-made id and creation time before keeping the rule. deliveries reads a bounded number of
 * delivery records and adds the hub's running figures.
 */
#include "brask/server/routes/alerts.h"

#include <algorithm>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/core/time.h"
#include "brask/core/uuid.h"
#include "brask/server/alerts/hub.h"
#include "brask/server/alerts/rule.h"
#include "brask/server/http/readers.h"

namespace brask::server::routes::alerts {
namespace texts {
inline constexpr std::string_view kBadMember = "{}: {}";
inline constexpr std::string_view kTooManyRules = "at most {} alert rules; remove one first";
inline constexpr std::string_view kNoSuchRule = "alert rule not found";
inline constexpr std::string_view kLogAdded = "Alert rule added";
inline constexpr std::string_view kLogRemoved = "Alert rule removed";
}  // namespace texts

namespace {

namespace asio = boost::asio;
namespace al = server::alerts;
using nlohmann::json;

constexpr std::size_t kDefaultDeliveries = 50;
constexpr std::size_t kMostDeliveries = al::kMaxKeptDeliveries;

}  // namespace

asio::awaitable<Response> list_rules(const AppState& state, Context&) {
  auto rules = json::array();
  for (const auto& rule : state.alerts->store().rules()) rules.push_back(al::rule_to_json(rule));
  const auto count = rules.size();
  co_return Response::json(json{{"rules", std::move(rules)}, {"count", count}});
}

asio::awaitable<Response> add_rule(const AppState& state, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  auto rule = al::read_rule(*body);
  if (!rule) {
    // The error names the failing member twice: inside the message as "member: message", and again
    // on its own so a client can point at it.
    co_return Response::json(json{{"error", fmt::format(fmt::runtime(texts::kBadMember),
                                                        rule.error().member, rule.error().message)},
                                  {"member", rule.error().member}},
                             400);
  }
  auto& store = state.alerts->store();
  // A store already holding al::kMaxRules rules refuses with 409, before the new rule is given an
  // id.
  if (store.rules().size() >= al::kMaxRules) {
    co_return Response::json(
        json{{"error", fmt::format(fmt::runtime(texts::kTooManyRules), al::kMaxRules)}}, 409);
  }
  // Any id or creation time the body carried is overwritten here.
  rule->id = core::new_uuid_text();
  rule->created_at = core::format_rfc3339_z(core::utc_now());
  // The answer is built before the rule is moved into the store.
  auto answer = al::rule_to_json(*rule);
  core::logger(core::kLogServer)
      ->info("{} rule_id={} url={}", texts::kLogAdded, rule->id, core::log_value(rule->url));
  store.add_rule(std::move(*rule));
  co_return Response::json(json{{"rule", std::move(answer)}});
}

asio::awaitable<Response> remove_rule(const AppState& state, Context& context) {
  const auto& id = context.params.at("id");
  // An unknown id answers 404, and nothing is logged.
  if (!state.alerts->store().remove_rule(id)) {
    co_return Response::json(json{{"error", texts::kNoSuchRule}, {"id", id}}, 404);
  }
  core::logger(core::kLogServer)->info("{} rule_id={}", texts::kLogRemoved, core::log_value(id));
  co_return Response::json(json{{"removed", id}});
}

asio::awaitable<Response> deliveries(const AppState& state, Context& context) {
  const auto limit = http::read_query_count(context.request, "limit");
  if (!limit) co_return limit.error();
  // With no limit, 50 records are asked for. A larger limit is cut to al::kMaxKeptDeliveries; for
  // example, a limit of 100000 becomes that cap. A limit of 0 passes through as 0.
  const auto count = std::min(limit->value_or(kDefaultDeliveries), kMostDeliveries);
  auto list = json::array();
  for (const auto& delivery : state.alerts->store().deliveries(count)) {
    list.push_back(al::delivery_to_json(delivery));
  }
  // The figures are read separately from the delivery list.
  const auto figures = state.alerts->figures();
  co_return Response::json(json{{"deliveries", std::move(list)},
                                {"queued", figures.queued},
                                {"in_flight", figures.in_flight},
                                {"dropped", figures.dropped},
                                {"deduplicated", figures.deduplicated}});
}

}  // namespace brask::server::routes::alerts
