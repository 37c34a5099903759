#pragma once

#include <cstdint>
#include <string_view>

#include "brask/otlp/response.h"
#include "brask/otlp/spans.h"
#include "brask/server/http/readers.h"

// OTLP export requests: the body read in either OTLP/HTTP encoding or as a gRPC call, and the
// answers in that form, as OTLP asks (exporters retry on 503 or UNAVAILABLE and never on 400 or
// INVALID_ARGUMENT). Only the framing differs: the protobuf decoder is the same.
namespace brask::server::http {

enum class OtlpEncoding : std::uint8_t { Protobuf, Json, Grpc };

struct OtlpExport {
  OtlpEncoding encoding = OtlpEncoding::Protobuf;
  otlp::Batch batch;
};

// 415 for a content type other than application/x-protobuf (or application/protobuf) and
// application/json, or a content encoding other than gzip and identity; 413 for a gzip body
// past the decompressed limit; 400 for a body that does not decode (nothing of it is applied).
[[nodiscard]] Read<OtlpExport> read_otlp_export(const Request& request);

// A gRPC Export call: its length-prefixed ExportTraceServiceRequest, gzip when grpc-encoding says
// so. 415 (in HTTP) for a content type other than application/grpc[+...]; UNIMPLEMENTED for another
// grpc-encoding; RESOURCE_EXHAUSTED for a message past the decompressed limit; INVALID_ARGUMENT for
// a body that is no message, is cut short or does not decode (nothing of it is applied). Several
// messages are read as one request, merged as protobuf merges concatenated messages.
[[nodiscard]] Read<OtlpExport> read_otlp_grpc(const Request& request);

// 200 with an ExportTraceServiceResponse (for gRPC, grpc-status 0 after it).
Response otlp_success(OtlpEncoding encoding, const otlp::ExportResult& result);
// A failure status with a google.rpc.Status body naming `message`.
Response otlp_failure(OtlpEncoding encoding, unsigned status, std::string_view message);
// 503 with Retry-After: the exporter is to send the batch again in a while.
Response otlp_overloaded(OtlpEncoding encoding);

}  // namespace brask::server::http
