/*
 * Answers the export and alerting routes from a fixed table of ten targets, each with batching
 * settings and a flag that marks paging services. The configs list and the alert config are built
 * once from that table and kept in function statics. Update, trigger and alert-update routes parse
 * the JSON body and echo what they read. The connection test always answers not connected.
 */
#include "brask/server/routes/export_routes.h"

#include <array>
#include <cstdint>

#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/acknowledge.h"
#include "brask/server/texts.h"

namespace brask::server::routes::export_routes {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kNoApiKey = "API key not configured";
inline constexpr std::string_view kTarget = "target";
}  // namespace texts

namespace {
namespace asio = boost::asio;
using nlohmann::json;

// How many events go into one batch, and the `flush_interval_secs` reported with it.
struct Batching {
  std::uint32_t batch_size;
  std::uint32_t flush_interval_secs;
};
// Paging and chat targets send each event at once; the others collect batches.
constexpr Batching kBatched{100, 30};
// A batch size of 1 makes every event its own batch.
constexpr Batching kImmediate{1, 5};

// `pages`: a paging service, configured from the alerting setup.
struct ExportTarget {
  std::string_view name;
  Batching batching;
  bool pages = false;
};

// The array size must match the number of entries listed. `list_configs` reports targets in this
// order, and `get_alert_config` reads only the entries with `pages` set.
constexpr std::array<ExportTarget, 10> kTargets = {{
    {"langfuse", kBatched},
    {"wandb", kBatched},
    {"opentelemetry", kBatched},
    {"pagerduty", kImmediate, true},
    {"opsgenie", kImmediate, true},
    {"splunk", kBatched},
    {"elasticsearch", kBatched},
    {"datadog", kBatched},
    {"slack", kImmediate},
    {"discord", kImmediate},
}};

}  // namespace

asio::awaitable<Response> list_configs(const AppState&, Context&) {
  // Built on the first call. Every target is reported disabled with an empty endpoint, whatever
  // has been sent to `update_config`.
  static const auto answer = [] {
    json configs = json::array();
    for (const auto& target : kTargets) {
      configs.push_back({{"target", target.name},
                         {"enabled", false},
                         {"endpoint", ""},
                         {"batch_size", target.batching.batch_size},
                         {"flush_interval_secs", target.batching.flush_interval_secs}});
    }
    return Response::json(json{{"configs", std::move(configs)}});
  }();
  co_return answer;
}

// The target is named by the query parameter `target`, else by the body's `target` member.
asio::awaitable<Response> update_config(const AppState&, Context& context) {
  auto query = http::read_query_fields(context.request, {texts::kTarget});
  if (!query) co_return std::move(query.error());
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // The query parameter wins over the body. With `?target=slack` and a body of
  // `{"target":"splunk"}`, "updated" is "slack". The body must still parse, even when the query
  // names the target.
  const auto named = query->find(std::string(texts::kTarget));
  auto target =
      named != query->end() ? named->second : http::text_member(*body, texts::kTarget, "");
  co_return Response::json(json{{"updated", std::move(target)}, {"config", std::move(*body)}});
}

asio::awaitable<Response> test_connection(const AppState&, Context& context) {
  // `at` throws if the route bound no `target` path parameter.
  co_return Response::json(json{{"target", context.params.at("target")},
                                {"connected", false},
                                {"message", texts::kNoApiKey}});
}

asio::awaitable<Response> trigger_export(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // A body without `session_id` gives an empty "exported" value.
  co_return Response::json(json{{"exported", http::text_member(*body, "session_id", "")},
                                {"status", texts::kStatusQueued}});
}

asio::awaitable<Response> get_alert_config(const AppState&, Context&) {
  static const auto answer = [] {
    json config = json::object();
    for (const auto& target : kTargets) {
      // Only pagerduty and opsgenie set `pages`. Because nlohmann's default object type keeps its
      // keys sorted, the answer lists opsgenie before pagerduty.
      if (target.pages) config[target.name] = {{"routing_key", ""}, {"enabled", false}};
    }
    return Response::json(config);
  }();
  co_return answer;
}

asio::awaitable<Response> update_alert_config(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  co_return updated_echo("alert_config", std::move(*body));
}

}  // namespace brask::server::routes::export_routes
