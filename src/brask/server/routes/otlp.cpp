#include "brask/server/routes/otlp.h"

#include "brask/server/http/otlp_reader.h"
#include "brask/server/session/otlp_sessions.h"

namespace brask::server::routes::otlp {

boost::asio::awaitable<Response> traces(const AppState& state, Context& context) {
  auto read = http::read_otlp_export(context.request);
  if (!read) co_return std::move(read.error());
  const auto encoding = read->encoding;
  auto applying = session::apply_otlp_batch(state.sessions, *state.runs, *state.otlp,
                                            std::move(read->batch), &state.budgets);
  const auto applied = co_await std::move(applying);
  if (applied.overloaded) co_return http::otlp_overloaded(encoding);
  co_return http::otlp_success(encoding, applied.result);
}

}  // namespace brask::server::routes::otlp
