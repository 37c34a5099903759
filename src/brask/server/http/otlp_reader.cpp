#include "brask/server/http/otlp_reader.h"

#include <protozero/pbf_writer.hpp>

#include "brask/otlp/decode.h"
#include "brask/otlp/gzip.h"

namespace brask::server::http {
namespace texts {
inline constexpr std::string_view kTypeProtobuf = "application/x-protobuf";
inline constexpr std::string_view kTypeProtobufAlias = "application/protobuf";
inline constexpr std::string_view kTypeJson = "application/json";
inline constexpr std::string_view kBadType =
    "content type must be application/x-protobuf or application/json";
inline constexpr std::string_view kBadEncoding = "content encoding must be gzip or identity";
inline constexpr std::string_view kOverloaded = "the server is busy: send the batch again later";
inline constexpr std::string_view kRetryAfterSeconds = "1";
}  // namespace texts

namespace {

// google.rpc.Status codes for the failures a receiver answers.
constexpr int kCodeInvalidArgument = 3;
constexpr int kCodeResourceExhausted = 8;
constexpr int kCodeUnavailable = 14;

int rpc_code(unsigned status) {
  if (status == 503) return kCodeUnavailable;
  if (status == 413) return kCodeResourceExhausted;
  return kCodeInvalidArgument;
}

}  // namespace

Read<OtlpExport> read_otlp_export(const Request& request) {
  OtlpExport read;
  const auto type = media_type(request.header("content-type"));
  if (type == texts::kTypeJson) {
    read.encoding = OtlpEncoding::Json;
  } else if (type != texts::kTypeProtobuf && type != texts::kTypeProtobufAlias) {
    // The body's encoding is unknown: the refusal is written as JSON, which any client can read.
    return std::unexpected(otlp_failure(OtlpEncoding::Json, 415, texts::kBadType));
  }
  const auto coding = media_type(request.header("content-encoding"));
  std::string inflated;
  std::string_view body = request.body;
  if (coding == "gzip") {
    auto gunzipped = otlp::gunzip(request.body);
    if (!gunzipped) {
      const bool too_large = gunzipped.error().failure == otlp::InflateFailure::TooLarge;
      return std::unexpected(
          otlp_failure(read.encoding, too_large ? 413 : 400, gunzipped.error().message));
    }
    inflated = std::move(*gunzipped);
    body = inflated;
  } else if (!coding.empty() && coding != "identity") {
    return std::unexpected(otlp_failure(read.encoding, 415, texts::kBadEncoding));
  }
  auto batch =
      read.encoding == OtlpEncoding::Json ? otlp::decode_json(body) : otlp::decode_protobuf(body);
  if (!batch) return std::unexpected(otlp_failure(read.encoding, 400, batch.error().message));
  read.batch = std::move(*batch);
  return read;
}

Response otlp_success(OtlpEncoding encoding, const otlp::ExportResult& result) {
  if (encoding == OtlpEncoding::Json) {
    return Response::bytes(texts::kTypeJson, otlp::response_json(result));
  }
  return Response::bytes(texts::kTypeProtobuf, otlp::response_protobuf(result));
}

Response otlp_failure(OtlpEncoding encoding, unsigned status, std::string_view message) {
  Response response;
  response.status = status;
  if (encoding == OtlpEncoding::Json) {
    response = Response::json({{"code", rpc_code(status)}, {"message", message}}, status);
    return response;
  }
  response.content_type = texts::kTypeProtobuf;
  protozero::pbf_writer rpc_status(response.body);
  rpc_status.add_int32(1, rpc_code(status));
  rpc_status.add_string(2, message.data(), message.size());
  return response;
}

Response otlp_overloaded(OtlpEncoding encoding) {
  auto response = otlp_failure(encoding, 503, texts::kOverloaded);
  response.headers.emplace_back("Retry-After", texts::kRetryAfterSeconds);
  return response;
}

}  // namespace brask::server::http
