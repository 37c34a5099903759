/*
 * Connects HTTP requests to the session layer for agents that run elsewhere: it creates a session
 * from a body, feeds it events, and completes it. Each route awaits its session operation and maps
 * any `FeedError` to a status code through `refused`. `create` first validates the budget members
 * with `read_budget`, then asks `state.budgets` for the session's budget. `complete` reads the
 * session map once more after completion to fetch the stored result.
 */
#include "brask/server/routes/external_sessions.h"

#include <cmath>

#include "brask/core/records_json.h"
#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/session_answer.h"
#include "brask/server/texts.h"

namespace brask::server::routes::external_sessions {

namespace texts = server::texts;
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::FeedRefusal;

// Maps each record through `to_json` into a JSON array. An empty range gives `[]`.
json json_list(const auto& records, auto to_json) {
  json list = json::array();
  for (const auto& record : records) list.push_back(to_json(record));
  return list;
}

}  // namespace

// NoSession maps to 404, BadEvent and BadSession to 400, TooMany to 413 and StoreFull to 429.
// NotExternal, Ended and any value outside the switch reach the 409 below. Only NoSession replaces
// the error's message with a fixed text.
Response refused(const session::FeedError& error) {
  switch (error.refusal) {
    case FeedRefusal::NoSession:
      // A client feeding a session that is gone (deleted, let go) must learn it.
      return Response::json(json{{"error", texts::kSessionNotFound}}, 404);
    case FeedRefusal::BadEvent:
    case FeedRefusal::BadSession:
      return Response::json(json{{"error", error.message}}, 400);
    case FeedRefusal::TooMany:
      return Response::json(json{{"error", error.message}}, 413);
    case FeedRefusal::StoreFull:
      return Response::json(json{{"error", error.message}}, 429);
    case FeedRefusal::NotExternal:
    case FeedRefusal::Ended:
      break;
  }
  return Response::json(json{{"error", error.message}}, 409);
}

namespace {
constexpr std::string_view kBadBudgetUsd = "budget_usd: expected a positive number of US dollars";
constexpr std::string_view kBadBudgetTokens = "budget_tokens: expected a positive whole number";
}  // namespace

std::expected<harness::BudgetLimits, Response> read_budget(const nlohmann::json& body) {
  harness::BudgetLimits limits;
  if (const auto* usd = http::find_member(body, "budget_usd")) {
    // `is_number` is tested first, so `get<double>` is called only on numbers. Integers pass too,
    // so `"budget_usd": 5` becomes 5.0, while 0, a negative value, infinity or a string is
    // refused.
    if (!usd->is_number() || !std::isfinite(usd->get<double>()) || usd->get<double>() <= 0) {
      return std::unexpected(
          Response::json(json{{"error", kBadBudgetUsd}, {"member", "budget_usd"}}, 400));
    }
    limits.usd = usd->get<double>();
  }
  // Presence is checked first so that an absent member leaves `limits.tokens` at its default. A
  // present one must pass `count_member` and be nonzero, so `"budget_tokens": 0` gets a 400.
  if (http::find_member(body, "budget_tokens") != nullptr) {
    const auto count = http::count_member(body, "budget_tokens");
    if (!count || *count == 0) {
      return std::unexpected(
          Response::json(json{{"error", kBadBudgetTokens}, {"member", "budget_tokens"}}, 400));
    }
    limits.tokens = *count;
  }
  // Absent members keep the defaults of `BudgetLimits`.
  return limits;
}

asio::awaitable<Response> create(const AppState& state, const nlohmann::json& body) {
  auto limits = read_budget(body);
  if (!limits) co_return std::move(limits.error());
  session::ExternalSpec spec;
  spec.budget = state.budgets.budget_for(*limits);
  spec.task = http::text_member(body, "task", texts::kDefaultTask);
  spec.agent_type = http::text_member(body, "agent_type", texts::kSourceExternal);
  spec.preset = http::text_member(body, "preset", texts::kDefaultPreset);
  // The default here is `spec.agent_id`'s own initial value, so a body without `agent_id` keeps
  // it.
  spec.agent_id = http::text_member(body, "agent_id", spec.agent_id);
  spec.root = http::text_member(body, "root", "");
  // Set only when present, and it must be a JSON boolean: the string "true" is refused with 400.
  if (const auto* check = http::find_member(body, "check_calls"); check != nullptr) {
    if (!check->is_boolean()) {
      co_return Response::json(json{{"error", texts::kCheckCallsNotBool}}, 400);
    }
    spec.check_calls = check->get<bool>();
  }
  auto creating = session::create_external_session(state.sessions, *state.runs, spec);
  const auto id = co_await std::move(creating);
  if (!id) co_return refused(id.error());
  // The answer echoes the spec that was sent and always reports Running, without reading the
  // stored session back.
  co_return Response::json(json{{"id", *id},
                                {"status", session::status_text(session::SessionStatus::Running)},
                                {"task", spec.task},
                                {"agent_type", spec.agent_type},
                                {"preset", spec.preset},
                                {"agent_id", spec.agent_id},
                                {"source", texts::kSourceExternal}});
}

asio::awaitable<Response> events(const AppState& state, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // `at` throws if the route bound no `id` path parameter.
  const auto& id = context.params.at("id");
  auto feeding = session::feed_external_session(state.sessions, id, *body);
  const auto fed = co_await std::move(feeding);
  if (!fed) co_return refused(fed.error());
  // `interventions` is derived from the feed report by `advised_interventions`, next to that
  // report's accepted count and issues.
  co_return Response::json(json{{"accepted", fed->report.accepted},
                                {"interventions", harness::advised_interventions(fed->report)},
                                {"issues", json_list(fed->report.issues, core::issue_to_json)},
                                {"status", session::status_text(fed->status)}});
}

asio::awaitable<Response> complete(const AppState& state, Context& context) {
  const auto& id = context.params.at("id");
  auto completing = session::complete_external_session(state.sessions, id);
  const auto ended = co_await std::move(completing);
  if (!ended) co_return refused(ended.error());
  // Completion does not return the result, so it is read from the session map afterwards. A
  // session without a result gives null.
  const auto result = [](const session::SessionState& record) {
    return record.result ? record.result->to_json() : json(nullptr);
  };
  // If the session is no longer in the map by the time it is read, "result" is null as well.
  const auto read = [&](const session::SessionMap& sessions) {
    const auto found = sessions.find(id);
    return found == sessions.end() ? json(nullptr) : result(found->second);
  };
  auto outcome = co_await read_sessions(state, read);
  // The status and issues come from the completion itself, and the result from the later read.
  co_return Response::json(json{{"id", id},
                                {"status", session::status_text(ended->status)},
                                {"result", std::move(outcome)},
                                {"issues", json_list(ended->report.issues, core::issue_to_json)}});
}

}  // namespace brask::server::routes::external_sessions
