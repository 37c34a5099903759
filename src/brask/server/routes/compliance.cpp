/*
 * Answers the compliance routes: the framework catalogue, a report for one framework and session,
 * and a checklist. The catalogue is built once and kept in a function static. Both report routes
 * go through `report`, which reads the query, maps the `framework` parameter to a
 * `ComplianceFramework` with the rule each route passes in, and turns the report into JSON. The
 * checklist route reads the query as a plain map and passes the optional framework name to
 * `checklist_named`.
 */
#include "brask/server/routes/compliance.h"

#include <optional>
#include <string_view>

#include "brask/governance/compliance.h"
#include "brask/server/http/readers.h"

namespace brask::server::routes::compliance {
namespace texts {
// Used as the report's session id when the query has no `session_id`, so `?framework=x` alone
// makes a report for session "unknown".
inline constexpr std::string_view kDefaultSessionId = "unknown";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using governance::ComplianceFramework;
using Query = std::map<std::string, std::string>;

// The view points into the map's value, so it is valid only while `query` lives. An absent name
// gives `nullopt`, which leaves the choice of default to the callee.
std::optional<std::string_view> parameter(const Query& query, const std::string& name) {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

// Both report routes read only the query; a repeated parameter is refused by the reader.
Response report(const Context& context,
                ComplianceFramework (*choose)(std::optional<std::string_view>)) {
  // The reader is given the two names this route reads.
  auto query = http::read_query_fields(context.request, {"framework", "session_id"});
  if (!query) return std::move(query.error());
  const auto framework = choose(parameter(*query, "framework"));
  // The view stays valid because `query` outlives it, and it is copied into a `std::string` before
  // the report is built.
  const auto session_id = parameter(*query, "session_id").value_or(texts::kDefaultSessionId);
  return Response::json(
      governance::report_to_json(governance::generate_report(framework, std::string(session_id))));
}

}  // namespace

asio::awaitable<Response> list_frameworks(const AppState&, Context&) {
  // A function-local static, built on the first request and shared by every later one.
  static const auto catalogue = governance::framework_catalogue_json();
  co_return Response::json(catalogue);
}

asio::awaitable<Response> get_report(const AppState&, Context& context) {
  // Differs from `generate_report` only in the rule that maps the framework name.
  co_return report(context, &governance::framework_by_short_rule);
}

asio::awaitable<Response> generate_report(const AppState&, Context& context) {
  co_return report(context, &governance::framework_by_full_rule);
}

asio::awaitable<Response> get_checklist(const AppState&, Context& context) {
  // Read as a free map: other names, and repeats, are not this route's concern.
  auto query = http::read_query_map(context.request);
  // A malformed query is answered with the reader's own error response.
  if (!query) co_return std::move(query.error());
  co_return Response::json(
      governance::checks_to_json(governance::checklist_named(parameter(*query, "framework"))));
}

}  // namespace brask::server::routes::compliance
