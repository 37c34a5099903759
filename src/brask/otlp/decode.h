#pragma once

#include <expected>
#include <string_view>

#include "brask/otlp/spans.h"

// The two encodings of an OTLP/HTTP export request (ExportTraceServiceRequest). Each reads the
// whole body or refuses it: a request that does not decode is applied in no part.
namespace brask::otlp {

// The protobuf encoding, read field by field without generated code. Unknown fields are skipped;
// a malformed message, an id of the wrong length or values nested too deep refuse the body.
[[nodiscard]] std::expected<Batch, DecodeError> decode_protobuf(std::string_view bytes);

// The OTLP JSON mapping: lowerCamelCase keys, trace and span ids as hex text, 64-bit integers as
// text or numbers, enums as numbers. Unknown members are ignored; text that is not JSON, ids
// that are not hex of the right length and members of the wrong type refuse the body.
[[nodiscard]] std::expected<Batch, DecodeError> decode_json(std::string_view text);

}  // namespace brask::otlp
