/*
 * Decodes an OTLP JSON export body into a `Batch`. `core::read_json` parses the text, then
 * `read_request` walks `resourceSpans`, each one's resource attributes, its `scopeSpans` and their
 * spans, giving each `resourceSpans` entry one resource slot that its spans point to by index. A
 * helper that meets a member of the wrong type throws `Refused`, which only `decode_json` catches
 * and turns into a `DecodeError`, so a body that fails anywhere yields no batch. Absent or null
 * members read as defaults: empty text, empty arrays, zero times.
 */
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "brask/core/json_read.h"
#include "brask/otlp/decode.h"
#include "brask/otlp/texts.h"

namespace brask::otlp {
namespace {

using nlohmann::json;

struct Refused {
  std::string message;
};

[[noreturn]] void refuse_member(std::string_view name) {
  throw Refused{fmt::format(fmt::runtime(texts::kJsonBadMember), name)};
}

// The member `name` of `object`, or null when absent or null (proto3 JSON's default).
const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// Hands back `value` unchanged, so it can check a value and pass it on in one expression.
const json& object_of(const json& value, std::string_view name) {
  if (!value.is_object()) refuse_member(name);
  return value;
}

// The array member `name`, or an empty one.
const json& array_member(const json& object, std::string_view name) {
  // Static, so the reference returned for an absent member stays valid after the call.
  static const json kEmpty = json::array();
  const auto* found = member(object, name);
  if (found == nullptr) return kEmpty;
  if (!found->is_array()) refuse_member(name);
  return *found;
}

std::string text_member(const json& object, std::string_view name) {
  const auto* found = member(object, name);
  if (found == nullptr) return {};
  if (!found->is_string()) refuse_member(name);
  return found->get<std::string>();
}

// A 64-bit integer as a number or as decimal text.
template <typename Int>
Int integer_of(const json& value, std::string_view name) {
  if (value.is_number_integer()) {
    // Unsigned targets take unsigned numbers or non-negative signed ones; a negative number falls
    // through to the refusal.
    if constexpr (std::is_unsigned_v<Int>) {
      if (value.is_number_unsigned()) return value.get<Int>();
      if (value.get<std::int64_t>() >= 0) return static_cast<Int>(value.get<std::int64_t>());
    } else {
      // Signed targets refuse only an unsigned number above the int64 maximum, such as
      // 9223372036854775808.
      if (!value.is_number_unsigned() ||
          value.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return value.get<Int>();
      }
    }
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    Int out{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12x" and "" are refused, as are a leading "+", spaces and
    // out-of-range values, which `from_chars` does not accept.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  throw Refused{fmt::format(fmt::runtime(texts::kJsonBadInteger), name)};
}

std::uint64_t time_member(const json& object, std::string_view name) {
  const auto* found = member(object, name);
  // An absent or null time reads as 0.
  return found == nullptr ? 0 : integer_of<std::uint64_t>(*found, name);
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// An id as hex text of `digits` digits (upper case allowed), or empty when absent.
std::string id_member(const json& object, std::string_view name, std::size_t digits) {
  auto text = text_member(object, name);
  if (text.empty()) return text;
  if (text.size() != digits || !is_hex(text)) {
    throw Refused{fmt::format(fmt::runtime(texts::kJsonBadId), name, digits)};
  }
  // Lower-cases A to F, so "ABCD…" and "abcd…" give the same id.
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return text;
}

void read_key_values(const json& list, std::string_view name, Attributes& into, std::size_t depth);

json any_value(const json& value, std::size_t depth) {
  // `depth` counts nesting of arrays and key-value lists; a value nested deeper than
  // `kMaxValueDepth` refuses the body.
  if (depth > kMaxValueDepth) throw Refused{std::string(texts::kTooDeep)};
  object_of(value, "value");
  // The first member present, in this order, decides the value; an object with none of them reads
  // as null.
  if (const auto* text = member(value, "stringValue")) {
    if (!text->is_string()) refuse_member("stringValue");
    return *text;
  }
  if (const auto* flag = member(value, "boolValue")) {
    if (!flag->is_boolean()) refuse_member("boolValue");
    return *flag;
  }
  if (const auto* number = member(value, "intValue")) {
    return integer_of<std::int64_t>(*number, "intValue");
  }
  if (const auto* number = member(value, "doubleValue")) {
    if (!number->is_number()) refuse_member("doubleValue");
    return number->get<double>();
  }
  if (const auto* array = member(value, "arrayValue")) {
    json out = json::array();
    for (const auto& item : array_member(object_of(*array, "arrayValue"), "values")) {
      out.push_back(any_value(item, depth + 1));
    }
    return out;
  }
  if (const auto* list = member(value, "kvlistValue")) {
    Attributes members;
    read_key_values(array_member(object_of(*list, "kvlistValue"), "values"), "values", members,
                    depth + 1);
    json out = json::object();
    // A key given twice keeps the later value, since each assignment replaces the earlier one.
    for (auto& [key, item] : members) out[key] = std::move(item);
    return out;
  }
  if (const auto* bytes = member(value, "bytesValue")) {
    // Base64 in the JSON mapping; kept as the text it came as.
    if (!bytes->is_string()) refuse_member("bytesValue");
    return *bytes;
  }
  return nullptr;
}

void read_key_values(const json& list, std::string_view name, Attributes& into, std::size_t depth) {
  // Each entry must be an object; a missing key gives an empty key, a missing value null.
  // Duplicate keys are all kept, in order.
  for (const auto& item : list) {
    object_of(item, name);
    const auto* value = member(item, "value");
    into.emplace_back(text_member(item, "key"),
                      value == nullptr ? json(nullptr) : any_value(*value, depth));
  }
}

StatusCode status_code(const json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "STATUS_CODE_OK") return StatusCode::Ok;
    if (name == "STATUS_CODE_ERROR") return StatusCode::Error;
    if (name == "STATUS_CODE_UNSET") return StatusCode::Unset;
  }
  // Other text goes through `integer_of`, so "2" reads as Error and text that is no integer
  // refuses the body; any integer but 1 or 2, such as 7, reads as Unset.
  const auto code = integer_of<std::int64_t>(value, "code");
  return code == 1 ? StatusCode::Ok : code == 2 ? StatusCode::Error : StatusCode::Unset;
}

Span read_span(const json& object, std::size_t resource) {
  object_of(object, "spans");
  Span span;
  span.resource = resource;
  // Trace ids must be 32 hex digits and span ids 16; absent ids stay empty.
  span.trace_id = id_member(object, "traceId", 32);
  span.span_id = id_member(object, "spanId", 16);
  span.parent_span_id = id_member(object, "parentSpanId", 16);
  span.name = text_member(object, "name");
  span.start_unix_nano = time_member(object, "startTimeUnixNano");
  span.end_unix_nano = time_member(object, "endTimeUnixNano");
  read_key_values(array_member(object, "attributes"), "attributes", span.attributes, 0);
  for (const auto& item : array_member(object, "events")) {
    object_of(item, "events");
    SpanEvent event;
    event.name = text_member(item, "name");
    event.time_unix_nano = time_member(item, "timeUnixNano");
    read_key_values(array_member(item, "attributes"), "attributes", event.attributes, 0);
    span.events.push_back(std::move(event));
  }
  // Without a status, `status` and `status_message` keep the `Span` defaults.
  if (const auto* status = member(object, "status")) {
    object_of(*status, "status");
    if (const auto* code = member(*status, "code")) span.status = status_code(*code);
    span.status_message = text_member(*status, "message");
  }
  return span;
}

Batch read_request(const json& request) {
  Batch batch;
  object_of(request, "body");
  for (const auto& resource_spans : array_member(request, "resourceSpans")) {
    object_of(resource_spans, "resourceSpans");
    // The index is taken before the slot is added, so it is the new slot's; a `resourceSpans` with
    // no `resource` still gets an empty slot, keeping indices in line.
    const auto resource = batch.resources.size();
    batch.resources.emplace_back();
    if (const auto* described = member(resource_spans, "resource")) {
      read_key_values(array_member(object_of(*described, "resource"), "attributes"), "attributes",
                      batch.resources[resource], 0);
    }
    for (const auto& scope : array_member(resource_spans, "scopeSpans")) {
      // Only the spans are read from each scope.
      for (const auto& span : array_member(object_of(scope, "scopeSpans"), "spans")) {
        batch.spans.push_back(read_span(span, resource));
      }
    }
  }
  return batch;
}

}  // namespace

std::expected<Batch, DecodeError> decode_json(std::string_view text) {
  auto parsed = core::read_json(text);
  if (!parsed) {
    // A body nested too deep gets its own message; any other parse error appends the parser's
    // detail to `kNotJson`.
    return std::unexpected(DecodeError{parsed.error().too_deep
                                           ? std::string(texts::kJsonTooDeep)
                                           : std::string(texts::kNotJson) + parsed.error().detail});
  }
  try {
    return read_request(*parsed);
  } catch (const Refused& refused) {
    return std::unexpected(DecodeError{refused.message});
  }
}

}  // namespace brask::otlp
