/*
 * Receives OpenTelemetry trace exports over OTLP/HTTP and OTLP/gRPC. Each route reads the request
 * with its own reader, then passes the result to one shared step. That step applies the batch to
 * the sessions and answers in the request's encoding.
 */
#include "brask/server/routes/otlp.h"

#include "brask/server/cluster/cluster.h"
#include "brask/server/http/otlp_reader.h"
#include "brask/server/session/otlp_sessions.h"

namespace brask::server::routes::otlp {
namespace {

// Both transports from here on: the batch applied, answered in the request's own form.
boost::asio::awaitable<Response> apply(const AppState& state, http::Read<http::OtlpExport> read) {
  // A failed read is answered with the reader's own error response, and nothing is applied.
  if (!read) co_return std::move(read.error());
  const auto encoding = read->encoding;
  auto applying =
      session::apply_otlp_batch(state.sessions, *state.runs, *state.otlp, std::move(read->batch),
                                &state.budgets, state.cluster.get());
  const auto applied = co_await std::move(applying);
  // An overloaded apply gets its own answer in the request's encoding, ahead of any result.
  if (applied.overloaded) co_return http::otlp_overloaded(encoding);
  co_return http::otlp_success(encoding, applied.result);
}

}  // namespace

boost::asio::awaitable<Response> traces(const AppState& state, Context& context) {
  auto applying = apply(state, http::read_otlp_export(context.request));
  co_return co_await std::move(applying);
}

boost::asio::awaitable<Response> grpc_export(const AppState& state, Context& context) {
  auto applying = apply(state, http::read_otlp_grpc(context.request));
  co_return co_await std::move(applying);
}

}  // namespace brask::server::routes::otlp
