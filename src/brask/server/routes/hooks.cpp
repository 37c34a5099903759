#include "brask/server/routes/hooks.h"

#include "brask/integrations/claude_code_hook.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/external_sessions.h"
#include "brask/server/session/hook_sessions.h"

namespace brask::server::routes::hooks {

using nlohmann::json;

boost::asio::awaitable<Response> claude_code(const AppState& state, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  auto input = integrations::read_hook_value(*body);
  if (!input) co_return Response::json(json{{"error", input.error().message()}}, 400);
  auto answering = session::answer_claude_code_hook(state.sessions, *state.runs, *state.hooks,
                                                    std::move(*input));
  auto answer = co_await std::move(answering);
  if (answer) co_return Response::json(*answer);
  co_return external_sessions::refused(answer.error());
}

}  // namespace brask::server::routes::hooks
