#pragma once

#include <string_view>

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// The OpenTelemetry trace receiver: exporters send spans here and each session key becomes a
// supervised session.
namespace brask::server::routes::otlp {

using http::Context;
using http::Response;

// Where OTLP/HTTP exporters send traces (the path they add to OTEL_EXPORTER_OTLP_ENDPOINT).
inline constexpr std::string_view kTracesPath = "/v1/traces";

// POST /v1/traces: an ExportTraceServiceRequest, protobuf or JSON, gzip or not.
boost::asio::awaitable<Response> traces(const AppState& state, Context& context);

}  // namespace brask::server::routes::otlp
