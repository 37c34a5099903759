/*
 * Handles one Claude Code hook call. It parses the JSON body into a hook input, reads the optional
 * `tainted` query parameter, passes both to the session layer, and renders the answer for the
 * hook's event. The body, the hook value and the query are read in that order, and each failure
 * returns its error before any session work.
 */
#include "brask/server/routes/hooks.h"

#include "brask/integrations/claude_code_hook.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/external_sessions.h"
#include "brask/server/session/hook_sessions.h"

namespace brask::server::routes::hooks {

using nlohmann::json;

namespace {
// What a risky call gets after injected instructions: "ask" (the default) or "deny".
constexpr const char* kTainted = "tainted";
// The 400 message for a `tainted` value that `tainted_calls_from_name` does not accept.
constexpr std::string_view kBadTainted =
    "query parameter \"tainted\": expected \"ask\" or \"deny\"";
}  // namespace

boost::asio::awaitable<Response> claude_code(const AppState& state, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  auto input = integrations::read_hook_value(*body);
  if (!input) co_return Response::json(json{{"error", input.error().message()}}, 400);
  auto query = http::read_query_map(context.request);
  if (!query) co_return std::move(query.error());
  auto tainted = integrations::TaintedCalls::Ask;
  // An absent parameter keeps Ask. A present one must name a known mode.
  if (const auto given = query->find(kTainted); given != query->end()) {
    const auto named = integrations::tainted_calls_from_name(given->second);
    if (!named) co_return Response::json(json{{"error", kBadTainted}}, 400);
    tainted = *named;
  }
  // Copied before `*input` is moved into the session call, because `render_reply` still needs the
  // event name afterwards.
  const auto event_name = input->event_name;
  auto answering = session::answer_claude_code_hook(state.sessions, *state.runs, std::move(*input),
                                                    tainted, &state.budgets, state.approvals.get());
  auto answer = co_await std::move(answering);
  if (answer) co_return Response::json(integrations::render_reply(*answer, event_name));
  // Session refusals get the same status codes as the external-session routes.
  co_return external_sessions::refused(answer.error());
}

}  // namespace brask::server::routes::hooks
