/*
 * Reads OTLP trace export requests, either as OTLP/HTTP (protobuf or JSON, plain or gzip) or as a
 * gRPC call of length-prefixed messages, and decodes them with the shared otlp decoders. The two
 * readers return an OtlpExport whose encoding records the form the request came in. Callers pass
 * that encoding back to otlp_success, otlp_failure or otlp_overloaded, so each answer goes out in
 * the form the exporter sent. HTTP statuses are mapped to gRPC codes or google.rpc.Status codes
 * where needed.
 */
#include "brask/server/http/otlp_reader.h"

#include <protozero/pbf_writer.hpp>

#include "brask/otlp/decode.h"
#include "brask/otlp/gzip.h"
#include "brask/server/http/grpc.h"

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
inline constexpr std::string_view kBadGrpcEncoding = "grpc-encoding must be gzip or identity";
inline constexpr std::string_view kGrpcAcceptEncoding = "identity,gzip";
inline constexpr std::string_view kMessagesTooLarge =
    "the call's messages come to more than the decompressed limit";
inline constexpr std::string_view kNotGrpc = "content type must be application/grpc";
inline constexpr std::string_view kNoMessage = "the call carries no message";
inline constexpr std::string_view kCompressedWithoutEncoding =
    "a message is flagged compressed but the call names no grpc-encoding";
}  // namespace texts

namespace {

// google.rpc.Status codes for the failures a receiver answers.
constexpr int kCodeInvalidArgument = 3;
constexpr int kCodeResourceExhausted = 8;
constexpr int kCodeUnavailable = 14;

// Maps an HTTP failure status to the gRPC code of the same meaning: 503 gives unavailable, 413
// gives resource_exhausted, and any other status (400, 415) gives invalid_argument.
grpc::Code grpc_code(unsigned status) {
  if (status == 503) return grpc::Code::unavailable;
  if (status == 413) return grpc::Code::resource_exhausted;
  return grpc::Code::invalid_argument;
}

// The same mapping as grpc_code, as the numeric codes written into google.rpc.Status bodies for
// the HTTP encodings.
int rpc_code(unsigned status) {
  if (status == 503) return kCodeUnavailable;
  if (status == 413) return kCodeResourceExhausted;
  return kCodeInvalidArgument;
}

}  // namespace

Read<OtlpExport> read_otlp_export(const Request& request) {
  OtlpExport read;
  // media_type drops parameters and lower-cases the type, so "Application/JSON; charset=utf-8"
  // compares equal to the JSON type. The protobuf types keep the default encoding, Protobuf.
  const auto type = media_type(request.header("content-type"));
  if (type == texts::kTypeJson) {
    read.encoding = OtlpEncoding::Json;
  } else if (type != texts::kTypeProtobuf && type != texts::kTypeProtobufAlias) {
    // The body's encoding is unknown: the refusal is written as JSON, which any client can read.
    return std::unexpected(otlp_failure(OtlpEncoding::Json, 415, texts::kBadType));
  }
  // The encoding is checked after the type, so from here on refusals use the request's own
  // encoding. An absent Content-Encoding gives an empty text and is read as identity.
  const auto coding = media_type(request.header("content-encoding"));
  // The view body points into inflated after a gunzip, so inflated must outlive the decode below.
  std::string inflated;
  std::string_view body = request.body;
  if (coding == "gzip") {
    auto gunzipped = otlp::gunzip(request.body);
    if (!gunzipped) {
      // Only an inflate that passes the size limit is 413; a corrupt or cut-short gzip stream is
      // 400.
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

// Every refusal is a gRPC failure carrying a grpc-status code, except a request that is not gRPC
// at all, which gets a plain HTTP 415.
Read<OtlpExport> read_otlp_grpc(const Request& request) {
  const auto refuse = [](grpc::Code code, std::string_view message) {
    return std::unexpected(grpc::failure(code, message));
  };
  // Not a gRPC call at all: gRPC answers that in HTTP.
  if (!grpc::is_grpc(request))
    return std::unexpected(Response::text(415, std::string(texts::kNotGrpc)));
  const auto coding = media_type(request.header("grpc-encoding"));
  // An absent grpc-encoding counts as identity. In that case a message flagged compressed is
  // refused further down.
  const bool gzip = coding == "gzip";
  if (!gzip && !coding.empty() && coding != "identity") {
    // The grpc-accept-encoding header tells the client which encodings it may use on a retry.
    auto refused = grpc::failure(grpc::Code::unimplemented, texts::kBadGrpcEncoding);
    refused.headers.emplace_back("grpc-accept-encoding", texts::kGrpcAcceptEncoding);
    return std::unexpected(std::move(refused));
  }
  auto messages = grpc::split_messages(request.body, otlp::kMaxInflatedBytes);
  if (!messages) return refuse(messages.error().code, messages.error().message);
  // A body that splits into zero messages (for example an empty body) is refused rather than
  // decoded as an empty batch.
  if (messages->empty()) return refuse(grpc::Code::invalid_argument, texts::kNoMessage);
  // One message, uncompressed, is decoded where it lies; anything else is put together first.
  std::string joined;
  std::string_view body = messages->front().payload;
  // The running total of joined bytes is held to the same limit that inflation uses, for
  // uncompressed and compressed messages alike.
  if (messages->size() > 1 || messages->front().compressed) {
    for (const auto& message : *messages) {
      if (!message.compressed) {
        if (joined.size() + message.payload.size() > otlp::kMaxInflatedBytes) {
          return refuse(grpc::Code::resource_exhausted, texts::kMessagesTooLarge);
        }
        joined.append(message.payload);
        continue;
      }
      if (!gzip) return refuse(grpc::Code::internal, texts::kCompressedWithoutEncoding);
      // The gunzip cap is the room still left. For example, with a limit L and joined already
      // holding L - 10 bytes, this message may inflate to at most 10 bytes. So the whole joined
      // body never passes the limit.
      auto inflated = otlp::gunzip(message.payload, otlp::kMaxInflatedBytes - joined.size());
      if (!inflated) {
        const bool too_large = inflated.error().failure == otlp::InflateFailure::TooLarge;
        return refuse(too_large ? grpc::Code::resource_exhausted : grpc::Code::invalid_argument,
                      inflated.error().message);
      }
      // Appending the payloads one after another makes the decoder merge them, as protobuf merges
      // concatenated messages.
      joined.append(*inflated);
    }
    body = joined;
  }
  // Every gRPC body is protobuf, whether it is the single message viewed in place or the joined
  // copy.
  auto batch = otlp::decode_protobuf(body);
  if (!batch) return refuse(grpc::Code::invalid_argument, batch.error().message);
  return OtlpExport{OtlpEncoding::Grpc, std::move(*batch)};
}

Response otlp_success(OtlpEncoding encoding, const otlp::ExportResult& result) {
  if (encoding == OtlpEncoding::Grpc) return grpc::success(otlp::response_protobuf(result));
  if (encoding == OtlpEncoding::Json) {
    return Response::bytes(texts::kTypeJson, otlp::response_json(result));
  }
  return Response::bytes(texts::kTypeProtobuf, otlp::response_protobuf(result));
}

// For gRPC the code travels in grpc-status. For JSON the whole response is replaced by a JSON
// body. For protobuf a google.rpc.Status is written by hand: field 1 is the int32 code and field 2
// the message.
Response otlp_failure(OtlpEncoding encoding, unsigned status, std::string_view message) {
  if (encoding == OtlpEncoding::Grpc) return grpc::failure(grpc_code(status), message);
  Response response;
  response.status = status;
  if (encoding == OtlpEncoding::Json) {
    response = Response::json({{"code", rpc_code(status)}, {"message", message}}, status);
    return response;
  }
  response.content_type = texts::kTypeProtobuf;
  // The writer appends its encoded fields directly to response.body, which is still empty at this
  // point.
  protozero::pbf_writer rpc_status(response.body);
  rpc_status.add_int32(1, rpc_code(status));
  rpc_status.add_string(2, message.data(), message.size());
  return response;
}

// Only the HTTP encodings get a Retry-After header of one second; gRPC answers carry UNAVAILABLE
// alone.
Response otlp_overloaded(OtlpEncoding encoding) {
  // gRPC exporters retry UNAVAILABLE with their own backoff.
  if (encoding == OtlpEncoding::Grpc) return otlp_failure(encoding, 503, texts::kOverloaded);
  auto response = otlp_failure(encoding, 503, texts::kOverloaded);
  response.headers.emplace_back("Retry-After", texts::kRetryAfterSeconds);
  return response;
}

}  // namespace brask::server::http
