#pragma once

#include <cstdint>
#include <string_view>

#include "brask/otlp/response.h"
#include "brask/otlp/spans.h"
#include "brask/server/http/readers.h"

// OTLP/HTTP export requests: the body read in either encoding, and the answers in that
// encoding, as OTLP asks (exporters retry on 503 and never on 400).
namespace brask::server::http {

enum class OtlpEncoding : std::uint8_t { Protobuf, Json };

struct OtlpExport {
  OtlpEncoding encoding = OtlpEncoding::Protobuf;
  otlp::Batch batch;
};

// 415 for a content type other than application/x-protobuf (or application/protobuf) and
// application/json, or a content encoding other than gzip and identity; 413 for a gzip body
// past the decompressed limit; 400 for a body that does not decode (nothing of it is applied).
[[nodiscard]] Read<OtlpExport> read_otlp_export(const Request& request);

// 200 with an ExportTraceServiceResponse.
Response otlp_success(OtlpEncoding encoding, const otlp::ExportResult& result);
// A failure status with a google.rpc.Status body naming `message`.
Response otlp_failure(OtlpEncoding encoding, unsigned status, std::string_view message);
// 503 with Retry-After: the exporter is to send the batch again in a while.
Response otlp_overloaded(OtlpEncoding encoding);

}  // namespace brask::server::http
