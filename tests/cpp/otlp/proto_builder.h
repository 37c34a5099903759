/*
 * Encodes spans and whole export requests as protobuf bytes, one field at a time, with protozero
 * writers. ProtoSpan holds a span's values with usable defaults, span_bytes turns one into a span
 * message, and request_bytes wraps encoded spans in a single resource and scope. Because
 * request_bytes takes spans as bytes, a test can pass a hand-made or damaged span message in place
 * of a well-formed one. Each nested writer must be closed, by leaving its scope, before its parent
 * is written again.
 */
#pragma once

// Builds protobuf export requests field by field, for the decoder's tests: what an exporter
// sends, and the malformed variants that must be refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <protozero/pbf_writer.hpp>

namespace brask::otlp::test {

struct ProtoSpan {
  std::string trace_id = std::string(16, '\x5b');
  std::string span_id = std::string(8, '\x01');
  // Left empty, field 4 is not written at all, giving a span with no parent.
  std::string parent_span_id;
  std::string name = "span";
  std::uint64_t start = 1'000;
  std::uint64_t end = 2'000;
  std::vector<std::pair<std::string, std::string>> string_attributes;
  std::vector<std::pair<std::string, std::int64_t>> int_attributes;
  // Zero writes no status message; any other value is written as the status code.
  int status_code = 0;
  std::string exception_message;  // recorded as an "exception" event when not empty
};

// Writes a key/value message at `field`: the key as field 1 and a nested value message as field 2,
// holding the string as its field 1. `any` is destroyed before `kv`, so the inner message closes
// first.
inline void add_string_attribute(protozero::pbf_writer& parent, int field, std::string_view key,
                                 std::string_view value) {
  protozero::pbf_writer kv(parent, field);
  kv.add_string(1, key.data(), key.size());
  protozero::pbf_writer any(kv, 2);
  any.add_string(1, value.data(), value.size());
}

inline std::string span_bytes(const ProtoSpan& span) {
  std::string out;
  protozero::pbf_writer writer(out);
  writer.add_bytes(1, span.trace_id);
  writer.add_bytes(2, span.span_id);
  writer.add_string(3, "");  // trace_state: a field the decoder does not read
  if (!span.parent_span_id.empty()) writer.add_bytes(4, span.parent_span_id);
  writer.add_string(5, span.name);
  // Field 6 is written as enum 1 for every span.
  writer.add_enum(6, 1);
  writer.add_fixed64(7, span.start);
  writer.add_fixed64(8, span.end);
  for (const auto& [key, value] : span.string_attributes) {
    add_string_attribute(writer, 9, key, value);
  }
  for (const auto& [key, value] : span.int_attributes) {
    // Integer attributes share field 9 with string ones but put the value in field 3 of the value
    // message.
    protozero::pbf_writer kv(writer, 9);
    kv.add_string(1, key);
    protozero::pbf_writer any(kv, 2);
    any.add_int64(3, value);
  }
  if (!span.exception_message.empty()) {
    // The event is stamped with the span's end time, and its message is a string attribute of the
    // event.
    protozero::pbf_writer event(writer, 11);
    event.add_fixed64(1, span.end);
    event.add_string(2, "exception");
    add_string_attribute(event, 3, "exception.message", span.exception_message);
  }
  if (span.status_code != 0) {
    protozero::pbf_writer status(writer, 15);
    status.add_string(2, "status message");
    status.add_enum(3, span.status_code);
  }
  return out;
}

// One resource (with `service`) and one scope holding `spans`, as already-encoded span messages.
inline std::string request_bytes(const std::vector<std::string>& spans,
                                 std::string_view service = "svc") {
  std::string out;
  protozero::pbf_writer request(out);
  protozero::pbf_writer resource_spans(request, 1);
  {
    protozero::pbf_writer resource(resource_spans, 1);
    add_string_attribute(resource, 1, "service.name", service);
  }
  protozero::pbf_writer scope_spans(resource_spans, 2);
  {
    protozero::pbf_writer scope(scope_spans, 1);
    scope.add_string(1, "instrumentation");
  }
  // Each span is copied in as field 2 of the scope message exactly as given, without being
  // checked.
  for (const auto& span : spans) scope_spans.add_message(2, span);
  return out;
}

inline std::string request_bytes(const std::vector<ProtoSpan>& spans) {
  std::vector<std::string> encoded;
  // Encodes each span and reuses the byte-level overload, so the service name stays "svc".
  for (const auto& span : spans) encoded.push_back(span_bytes(span));
  return request_bytes(encoded);
}

}  // namespace brask::otlp::test
