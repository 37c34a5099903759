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

// Where OTLP/gRPC exporters call: the trace service's Export method, on the same port.
inline constexpr std::string_view kGrpcExportPath =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// POST /v1/traces: an ExportTraceServiceRequest, protobuf or JSON, gzip or not.
boost::asio::awaitable<Response> traces(const AppState& state, Context& context);
// The gRPC Export call: the same request in gRPC's framing, answered with a gRPC status.
boost::asio::awaitable<Response> grpc_export(const AppState& state, Context& context);

}  // namespace brask::server::routes::otlp
