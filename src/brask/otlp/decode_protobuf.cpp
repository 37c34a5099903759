/*
 * Decodes a protobuf OTLP ExportTraceServiceRequest into a Batch by walking the wire format with
 * protozero, using one reader per nested message. decode_protobuf hands each ResourceSpans to
 * read_resource_spans, which reads the resource attributes and passes each span to read_span.
 * read_span in turn calls the event, status, key-value and any-value readers. Unknown field
 * numbers are skipped at every level. A known field with the wrong wire type, an id of the wrong
 * length or a value nested too deep throws Refused, and protozero throws on malformed bytes; both
 * are caught only in decode_protobuf, which returns a DecodeError and drops whatever was read so
 * far.
 */
#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>

#include "brask/otlp/decode.h"
#include "brask/otlp/texts.h"

namespace brask::otlp {
namespace {

using nlohmann::json;
using protozero::pbf_reader;
using protozero::pbf_wire_type;

// Field numbers of opentelemetry-proto's trace messages.
namespace field {
inline constexpr protozero::pbf_tag_type kResourceSpans = 1;  // ExportTraceServiceRequest
inline constexpr protozero::pbf_tag_type kResource = 1;       // ResourceSpans
inline constexpr protozero::pbf_tag_type kScopeSpans = 2;
inline constexpr protozero::pbf_tag_type kResourceAttributes = 1;  // Resource
inline constexpr protozero::pbf_tag_type kSpans = 2;               // ScopeSpans
// Span
inline constexpr protozero::pbf_tag_type kTraceId = 1;
inline constexpr protozero::pbf_tag_type kSpanId = 2;
inline constexpr protozero::pbf_tag_type kParentSpanId = 4;
inline constexpr protozero::pbf_tag_type kName = 5;
inline constexpr protozero::pbf_tag_type kStart = 7;
inline constexpr protozero::pbf_tag_type kEnd = 8;
inline constexpr protozero::pbf_tag_type kAttributes = 9;
inline constexpr protozero::pbf_tag_type kEvents = 11;
inline constexpr protozero::pbf_tag_type kStatus = 15;
// Span.Event
inline constexpr protozero::pbf_tag_type kEventTime = 1;
inline constexpr protozero::pbf_tag_type kEventName = 2;
inline constexpr protozero::pbf_tag_type kEventAttributes = 3;
// Status
inline constexpr protozero::pbf_tag_type kStatusMessage = 2;
inline constexpr protozero::pbf_tag_type kStatusCode = 3;
// KeyValue, and the values of ArrayValue and KeyValueList
inline constexpr protozero::pbf_tag_type kKey = 1;
inline constexpr protozero::pbf_tag_type kValue = 2;
inline constexpr protozero::pbf_tag_type kValues = 1;
// AnyValue
inline constexpr protozero::pbf_tag_type kString = 1;
inline constexpr protozero::pbf_tag_type kBool = 2;
inline constexpr protozero::pbf_tag_type kInt = 3;
inline constexpr protozero::pbf_tag_type kDouble = 4;
inline constexpr protozero::pbf_tag_type kArray = 5;
inline constexpr protozero::pbf_tag_type kKvList = 6;
inline constexpr protozero::pbf_tag_type kBytes = 7;
}  // namespace field

// A refusal found while reading; caught once, at the top.
struct Refused {
  // Points at one of the texts constants, whose static storage outlives both the throw and the
  // catch.
  std::string_view message;
};

// The field's wire type must be the one its number is declared with.
void expect(const pbf_reader& message, pbf_wire_type type) {
  // Called before every typed read, so a field sent with another wire type ends the whole decode
  // with kBadWireType instead of being read as the declared type.
  if (message.wire_type() != type) throw Refused{texts::kBadWireType};
}

// The view points into the request's bytes; every caller copies it into its own string before
// returning.
std::string_view view_of(pbf_reader& message) {
  expect(message, pbf_wire_type::length_delimited);
  const auto view = message.get_view();
  return {view.data(), view.size()};
}

// The sub-reader covers only the embedded message's bytes, so its next() loop stops at that
// message's end while the parent reader carries on after it.
pbf_reader sub_message(pbf_reader& message) {
  expect(message, pbf_wire_type::length_delimited);
  return message.get_message();
}

// `bytes` is the raw length: 16 for a trace id and 8 for a span id, giving 32 or 16 hex digits; an
// empty field gives an empty string.
std::string id_of(pbf_reader& message, std::size_t bytes) {
  const auto raw = view_of(message);
  // An empty id is an absent one (a root's parent); any other length is not an id.
  if (!raw.empty() && raw.size() != bytes) throw Refused{texts::kBadIdLength};
  return to_hex(raw);
}

// Declared ahead because key-value lists inside an AnyValue recurse back into it.
void read_key_value(pbf_reader message, Attributes& into, std::size_t depth);

// `depth` counts the arrays and key-value lists enclosing this value, with 0 for an attribute's
// own value, and each nesting adds 1; with kMaxValueDepth at 16, a value under 17 levels is
// refused. If a message holds several value fields, the last one read wins.
json read_any_value(pbf_reader message, std::size_t depth) {
  if (depth > kMaxValueDepth) throw Refused{texts::kTooDeep};
  json value;  // an empty AnyValue reads as null
  while (message.next()) {
    switch (message.tag()) {
      case field::kString:
        value = std::string(view_of(message));
        break;
      case field::kBool:
        expect(message, pbf_wire_type::varint);
        // Any varint other than 0 is true; a bool of more than one byte is still a bool.
        value = message.get_uint64() != 0;
        break;
      case field::kInt:
        expect(message, pbf_wire_type::varint);
        // A plain two's-complement varint, so a negative number comes back negative.
        value = message.get_int64();
        break;
      case field::kDouble:
        expect(message, pbf_wire_type::fixed64);
        value = message.get_double();
        break;
      case field::kArray: {
        // Set before reading the elements, so an ArrayValue with no values reads as [] rather than
        // null.
        value = json::array();
        auto array = sub_message(message);
        while (array.next()) {
          if (array.tag() != field::kValues) {
            array.skip();
            continue;
          }
          // Elements keep their wire order, and an empty element message becomes null.
          value.push_back(read_any_value(sub_message(array), depth + 1));
        }
        break;
      }
      case field::kKvList: {
        // Collected as pairs first so that read_key_value can be shared with attributes; copying
        // them into the object afterwards lets a later duplicate key overwrite an earlier one.
        Attributes members;
        auto list = sub_message(message);
        while (list.next()) {
          if (list.tag() != field::kValues) {
            list.skip();
            continue;
          }
          read_key_value(sub_message(list), members, depth + 1);
        }
        value = json::object();
        for (auto& [key, member] : members) value[key] = std::move(member);
        break;
      }
      case field::kBytes:
        // Bytes become lower-case hex text; for example, the two bytes 0x0a 0xff read as "0aff".
        value = to_hex(view_of(message));
        break;
      default:
        message.skip();
    }
  }
  return value;
}

// Always appends exactly one pair: with no key field the key is empty, with no value it is null,
// and duplicates are never merged. `depth` passes on unchanged because the pair itself adds no
// nesting.
void read_key_value(pbf_reader message, Attributes& into, std::size_t depth) {
  std::string key;
  json value;
  while (message.next()) {
    switch (message.tag()) {
      case field::kKey:
        key = std::string(view_of(message));
        break;
      case field::kValue:
        value = read_any_value(sub_message(message), depth);
        break;
      default:
        message.skip();
    }
  }
  into.emplace_back(std::move(key), std::move(value));
}

// Span and event times are fixed64 nanoseconds since the epoch, not varints.
std::uint64_t fixed_time(pbf_reader& message) {
  expect(message, pbf_wire_type::fixed64);
  return message.get_fixed64();
}

void read_status(pbf_reader message, Span& span) {
  while (message.next()) {
    switch (message.tag()) {
      case field::kStatusMessage:
        span.status_message = std::string(view_of(message));
        break;
      case field::kStatusCode: {
        expect(message, pbf_wire_type::varint);
        const auto code = message.get_enum();
        // Only 1 and 2 are named; 0 and any other number read as Unset.
        span.status = code == 1   ? StatusCode::Ok
                      : code == 2 ? StatusCode::Error
                                  : StatusCode::Unset;
        break;
      }
      default:
        message.skip();
    }
  }
}

SpanEvent read_event(pbf_reader message) {
  SpanEvent event;
  while (message.next()) {
    switch (message.tag()) {
      case field::kEventTime:
        event.time_unix_nano = fixed_time(message);
        break;
      case field::kEventName:
        event.name = std::string(view_of(message));
        break;
      case field::kEventAttributes:
        // Event attributes start again at depth 0, like span attributes.
        read_key_value(sub_message(message), event.attributes, 0);
        break;
      default:
        message.skip();
    }
  }
  return event;
}

// `resource` is the span's index in Batch::resources. Fields may come in any order: a repeated
// scalar field overwrites the earlier one, while attributes and events accumulate.
Span read_span(pbf_reader message, std::size_t resource) {
  Span span;
  span.resource = resource;
  while (message.next()) {
    switch (message.tag()) {
      case field::kTraceId:
        span.trace_id = id_of(message, 16);
        break;
      case field::kSpanId:
        span.span_id = id_of(message, 8);
        break;
      case field::kParentSpanId:
        span.parent_span_id = id_of(message, 8);
        break;
      case field::kName:
        span.name = std::string(view_of(message));
        break;
      case field::kStart:
        span.start_unix_nano = fixed_time(message);
        break;
      case field::kEnd:
        span.end_unix_nano = fixed_time(message);
        break;
      case field::kAttributes:
        read_key_value(sub_message(message), span.attributes, 0);
        break;
      case field::kEvents:
        span.events.push_back(read_event(sub_message(message)));
        break;
      case field::kStatus:
        read_status(sub_message(message), span);
        break;
      default:
        message.skip();
    }
  }
  return span;
}

void read_resource_spans(pbf_reader message, Batch& batch) {
  // The slot is taken before any field is read, so spans carry a valid index even when the
  // Resource field comes after ScopeSpans or is missing (leaving an empty attribute list).
  const auto resource = batch.resources.size();
  batch.resources.emplace_back();
  while (message.next()) {
    switch (message.tag()) {
      case field::kResource: {
        auto fields = sub_message(message);
        while (fields.next()) {
          if (fields.tag() != field::kResourceAttributes) {
            fields.skip();
            continue;
          }
          read_key_value(sub_message(fields), batch.resources[resource], 0);
        }
        break;
      }
      case field::kScopeSpans: {
        auto scope = sub_message(message);
        while (scope.next()) {
          if (scope.tag() != field::kSpans) {
            scope.skip();
            continue;
          }
          // Scope details are not kept; the spans of every scope go into one flat list.
          batch.spans.push_back(read_span(sub_message(scope), resource));
        }
        break;
      }
      default:
        message.skip();
    }
  }
}

}  // namespace

std::expected<Batch, DecodeError> decode_protobuf(std::string_view bytes) {
  Batch batch;
  try {
    pbf_reader request(bytes.data(), bytes.size());
    while (request.next()) {
      if (request.tag() != field::kResourceSpans) {
        request.skip();
        continue;
      }
      read_resource_spans(sub_message(request), batch);
    }
  } catch (const Refused& refused) {
    return std::unexpected(DecodeError{std::string(refused.message)});
  } catch (const protozero::exception& error) {
    // protozero's own description follows kNotProtobuf's trailing colon.
    return std::unexpected(DecodeError{std::string(texts::kNotProtobuf) + error.what()});
  }
  return batch;
}

}  // namespace brask::otlp
