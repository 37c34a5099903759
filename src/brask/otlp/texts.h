/*
 * Holds the fixed messages that the decoders and the gzip layer put into DecodeError, InflateError
 * and partial-success answers.
 */
#pragma once

#include <string_view>

// The receiver's own words: why a body or a span was refused.
namespace brask::otlp::texts {

// Ends with ": " because the decoder appends protozero's exception text after it.
inline constexpr std::string_view kNotProtobuf = "body is not an ExportTraceServiceRequest: ";
inline constexpr std::string_view kBadWireType =
    "body is not an ExportTraceServiceRequest: a field has the wrong wire type";
inline constexpr std::string_view kBadIdLength =
    "a trace id must be 16 bytes and a span id 8 bytes";
inline constexpr std::string_view kTooDeep = "an attribute value nests too deep";
inline constexpr std::string_view kNotJson = "body is not JSON: ";
inline constexpr std::string_view kJsonTooDeep = "body nests too deep";
// The {} in these three are fmt placeholders for the member name and, in kJsonBadId, the digit
// count after it.
inline constexpr std::string_view kJsonBadMember = "member {} has the wrong type";
inline constexpr std::string_view kJsonBadId = "member {}: expected {} hex digits";
inline constexpr std::string_view kJsonBadInteger = "member {}: expected an unsigned integer";
inline constexpr std::string_view kBadGzip = "body is not gzip data: ";
// gunzip formats it with the byte limit in place of {}.
inline constexpr std::string_view kTooLarge = "body is larger than {} bytes once decompressed";

// Partial success: why spans could not be used.
inline constexpr std::string_view kZeroIds = "no trace id or span id";

}  // namespace brask::otlp::texts
