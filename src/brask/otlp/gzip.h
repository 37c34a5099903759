#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// Request bodies sent with Content-Encoding: gzip (or gRPC's grpc-encoding: gzip).
namespace brask::otlp {

enum class InflateFailure : std::uint8_t {
  NotGzip,   // not gzip data, or cut short
  TooLarge,  // more than the limit once decompressed: nothing more is inflated
};

struct InflateError {
  InflateFailure failure;
  std::string message;
};

// What exporters' batches decompress to at most; a body that would grow past it is refused
// as soon as it does (a small body that inflates without end is stopped there).
inline constexpr std::size_t kMaxInflatedBytes = std::size_t{32} << 20;

// Decompresses one gzip stream (or several, one after the other, as gzip allows), stopping
// with TooLarge as soon as the output would exceed `limit` bytes.
[[nodiscard]] std::expected<std::string, InflateError> gunzip(
    std::string_view data, std::size_t limit = kMaxInflatedBytes);

// Compresses `data` as one gzip stream (answers to a client that sent gzip, and tests).
std::string gzip(std::string_view data);

}  // namespace brask::otlp
