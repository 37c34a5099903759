#pragma once

#include <cstdint>
#include <string>

// The answer to an export (ExportTraceServiceResponse), in the request's encoding.
namespace brask::otlp {

// Spans of an accepted request that could not be used, and why; none: full success.
struct ExportResult {
  std::uint64_t rejected_spans = 0;
  std::string error_message;
};

// Protobuf; empty (a message with no field) on full success.
std::string response_protobuf(const ExportResult& result);
// The OTLP JSON mapping: {} on full success, else {"partialSuccess": {...}}.
std::string response_json(const ExportResult& result);

}  // namespace brask::otlp
