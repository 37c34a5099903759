#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Trace spans as the OTLP decoders give them: only what the mapping to agent events reads, in
// one form whichever encoding they came in.
namespace brask::otlp {

// Attribute values as JSON: strings, booleans, integers, doubles, arrays and key-value lists
// (objects); bytes as lower-case hex text.
using Attributes = std::vector<std::pair<std::string, nlohmann::json>>;

// The attribute `key`, or null when absent.
const nlohmann::json* find_attribute(const Attributes& attributes, std::string_view key);

enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

struct SpanEvent {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  Attributes attributes;
};

struct Span {
  std::string trace_id;        // 32 lower-case hex digits
  std::string span_id;         // 16 lower-case hex digits
  std::string parent_span_id;  // empty for a root span
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::Unset;
  std::string status_message;
  std::size_t resource = 0;  // index into Batch::resources

  bool is_root() const { return parent_span_id.empty(); }
};

// One export request: the resources' attributes and every span of every scope.
struct Batch {
  std::vector<Attributes> resources;
  std::vector<Span> spans;
};

// Why a body could not be decoded; the whole request is refused.
struct DecodeError {
  std::string message;
};

// Bytes as lower-case hex text.
std::string to_hex(std::string_view bytes);
// True when `hex` is made of zeros only (an invalid trace or span id).
bool all_zero(std::string_view hex);

// Arrays and key-value lists nested deeper than this in one attribute value are refused.
inline constexpr std::size_t kMaxValueDepth = 16;

}  // namespace brask::otlp
