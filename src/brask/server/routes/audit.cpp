/*
 * Answers the audit views of one stored session. Each handler builds a lambda that turns the
 * session record into a response and passes it to answer_for_session with the route's id.
 * get_audit and export_audit also pass a lambda for a missing session; report and replay leave
 * that case to answer_for_session. event_values turns a record's event snapshot into the JSON
 * array shared by the audit list and the replay timeline.
 */
#include "brask/server/routes/audit.h"

#include "brask/core/event_json.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/session_answer.h"
#include "brask/server/texts.h"

namespace brask::server::routes::audit {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kDefaultFormat = "json";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kPassive = "passive";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::SessionState;

// The session's recorded events in order, each as a value tree with its members sorted; an event
// that has no JSON form is written as {} so the list keeps its length.
json event_values(const SessionState& record) {
  const auto events = record.events->snapshot();
  json values = json::array();
  for (const auto& event : events) {
    auto value = core::event_to_json_value(*event);
    values.push_back(value ? std::move(*value) : json::object());
  }
  return values;
}

}  // namespace

asio::awaitable<Response> get_audit(const AppState& state, Context& context) {
  // The whole query is read as a map only to be echoed; a malformed query returns its error before
  // the session is looked up.
  const auto filters = http::read_query_map(context.request);
  if (!filters) co_return filters.error();
  const auto& id = context.params.at("id");
  const auto found = [&](const SessionState& record) {
    auto events = event_values(record);
    const auto count = events.size();
    return Response::json(json{{"session_id", id},
                               {"events", std::move(events)},
                               {"count", count},
                               {"filters", *filters}});
  };
  // A missing session gets an empty event list with the error text, at Response::json's default
  // status since none is passed.
  const auto missing = [&id] {
    return Response::json(
        json{{"session_id", id}, {"events", json::array()}, {"error", texts::kSessionNotFound}});
  };
  co_return co_await answer_for_session(state, id, found, missing);
}

asio::awaitable<Response> get_report(const AppState& state, Context& context) {
  const auto& id = context.params.at("id");
  const auto report = [&id](const SessionState& record) {
    // No result counts as not intervened, so the report says "passive".
    const bool intervened = record.result && record.result->intervention_count != 0;
    return Response::json(json{
        {"session_id", id},
        {"task", record.task},
        {"agent_type", record.agent_type},
        {"status", session::status_text(record.status)},
        {"events_count", record.events->size()},
        {"result", record.result ? record.result->to_json() : json(nullptr)},
        {"harness_effectiveness", intervened ? texts::kActive : texts::kPassive},
    });
  };
  co_return co_await answer_for_session(state, id, report);
}

asio::awaitable<Response> export_audit(const AppState& state, Context& context) {
  const auto query = http::read_query_fields(context.request, {"format"});
  if (!query) co_return query.error();
  const auto format_given = query->find("format");
  // The format is not checked: ?format=csv is echoed as "csv".
  const std::string format =
      format_given != query->end() ? format_given->second : std::string(texts::kDefaultFormat);
  const auto& id = context.params.at("id");
  const auto receipt = [&](std::size_t events) {
    return Response::json(
        json{{"session_id", id}, {"format", format}, {"events", events}, {"exported", true}});
  };
  const auto found = [&](const SessionState& record) { return receipt(record.events->size()); };
  // A missing session still answers exported true, with 0 events.
  const auto missing = [&] { return receipt(0); };
  co_return co_await answer_for_session(state, id, found, missing);
}

asio::awaitable<Response> replay(const AppState& state, Context& context) {
  const auto& id = context.params.at("id");
  const auto timeline = [&id](const SessionState& record) {
    return Response::json(
        json{{"session_id", id}, {"timeline", event_values(record)}, {"bookmarks", json::array()}});
  };
  co_return co_await answer_for_session(state, id, timeline);
}

}  // namespace brask::server::routes::audit
