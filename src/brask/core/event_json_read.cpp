// Reading the JSON form of events: the inverse of the writer in event_json.cpp.
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brask/core/event_json.h"
#include "brask/core/unicode.h"

namespace brask::core {
namespace {

using Json = nlohmann::json;

using json_expected::kFlag;
using json_expected::kObject;
using json_expected::kText;

// The messages' names for what a member should have held, used as the error's "expected" part,
// e.g. member "input": expected a non-negative integer, found a string.
constexpr std::string_view kCount = "a non-negative integer";
// The largest whole number a double holds exactly (2^53).
constexpr double kLargestExactCount = 9007199254740992.0;
// 2^64: the least whole number that no 64-bit integer holds.
constexpr double kPastLargestInteger = 18446744073709551616.0;
constexpr std::string_view kNumber = "a number";
constexpr std::string_view kTextList = "an array of strings";
constexpr std::string_view kTime = "an RFC 3339 date-time text such as \"2026-01-31T12:00:00Z\"";
constexpr std::string_view kContent =
    "a message content: a string or an object whose \"type\" is \"text\", \"tool_call\", \"task\" "
    "or \"structured\"";

// A described string is cut to this many characters, so a long text shows as its first 40 followed
// by "...".
constexpr std::size_t kShownChars = 40;

}  // namespace

// Names a value by its JSON type only, except a string, which is quoted so the reader sees what
// was sent; a null pointer stands for a missing member.
std::string describe_json_value(const Json* value) {
  if (value == nullptr) return "nothing";
  switch (value->type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string: {
      // Enough of the text to recognise it; a whole document would drown the message.
      const auto& text = value->get_ref<const std::string&>();
      const bool cut = text.size() > kShownChars;
      // Dumping with error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing,
      // and the false argument keeps non-ASCII characters unescaped; the dump adds the quotes and
      // escapes controls.
      const Json shown = cut ? std::string(utf8_prefix_bytes(text, kShownChars)) : text;
      return fmt::format("the string {}{}",
                         shown.dump(-1, ' ', false, Json::error_handler_t::replace),
                         cut ? "..." : "");
    }
    case Json::value_t::number_integer:
      // Only a negative integer is certain to be number_integer; a non-negative one may be stored
      // either way depending on how the value was made, so both branches name it an integer.
      return value->get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float: {
      // Whole numbers past 64 bits are read as floating point: they are integers all the same.
      const auto number = value->get<double>();
      // Whole floats below -2^63 or at and above 2^64 are named as integers, e.g. 1e20 as "an
      // integer above 18446744073709551615"; other floats fall through to "a fractional number".
      if (std::isfinite(number) && std::floor(number) == number) {
        if (number < -kPastLargestInteger / 2) return "a negative integer";
        if (number >= kPastLargestInteger) return "an integer above 18446744073709551615";
      }
      return "a fractional number";
    }
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      // Only the binary type and the parser's discarded marker are left for this branch.
      return "a binary value";
  }
}

namespace {

// Reads the members of one event object. The first problem is kept and every later read returns
// a default, so a variant's fields are read in one straight sequence and checked once at the end.
class MemberReader {
 public:
  // The prefix is put before every member path, e.g. "result." so a nested error names
  // "result.duration_ms"; the reader holds a reference to the object, which must outlive it.
  MemberReader(const Json& object, std::size_t index, std::string prefix = {})
      : object_(object), index_(index), prefix_(std::move(prefix)) {}

  const Json* find(std::string_view key) const {
    const auto at = object_.find(key);
    return at == object_.end() ? nullptr : &*at;
  }

  std::string text(std::string_view key) { return text_or(key, nullptr); }
  // A null fallback makes the member required; the fallback covers only absence, so a present null
  // or number still fails with "expected a string".
  std::string text_or(std::string_view key, const char* fallback) {
    const auto* value = find(key);
    if (value == nullptr && fallback != nullptr) return fallback;
    // The comma operator records the failure and still returns an empty string, so callers go on
    // reading without checking.
    if (value == nullptr || !value->is_string()) return fail(key, kText, value), std::string{};
    return value->get<std::string>();
  }

  std::uint64_t count(std::string_view key) { return count_or(key, std::nullopt); }
  // Accepts three forms of a count: unsigned, non-negative signed, and a whole float up to 2^53;
  // e.g. 5458.0 reads as 5458, -4 fails as "a negative integer", 3.5 fails.
  std::uint64_t count_or(std::string_view key, std::optional<std::uint64_t> fallback) {
    const auto* value = find(key);
    if (value == nullptr && fallback) return *fallback;
    if (value != nullptr && value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value != nullptr && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    // A whole number written with a fraction (5458.0, as some JSON writers do) is that count.
    if (value != nullptr && value->is_number_float()) {
      const auto number = value->get<double>();
      // Beyond 2^53 a double cannot tell neighbouring whole numbers apart, so the count written
      // might not be the one read.
      if (number >= 0 && number <= kLargestExactCount && std::floor(number) == number) {
        return static_cast<std::uint64_t>(number);
      }
    }
    return fail(key, kCount, value), 0;
  }

  double number(std::string_view key) { return number_or(key, std::nullopt); }
  double number_or(std::string_view key, std::optional<double> fallback) {
    const auto* value = find(key);
    if (value == nullptr && fallback) return *fallback;
    if (value != nullptr && value->is_number()) return value->get<double>();
    // A present null reads as NaN even when a fallback exists; only an absent member takes the
    // fallback.
    if (value != nullptr && value->is_null()) return std::numeric_limits<double>::quiet_NaN();
    return fail(key, kNumber, value), 0.0;
  }

  // Flags are always optional; a present member that is not a boolean fails.
  bool flag_or(std::string_view key, bool fallback) {
    const auto* value = find(key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) return fail(key, kFlag, value), false;
    return value->get<bool>();
  }

  Json value_or(std::string_view key, Json fallback) {
    const auto* value = find(key);
    return value == nullptr ? std::move(fallback) : *value;
  }

  // The whole list is dropped at the first item that is not a string, and the error names that
  // item, e.g. member "to[2]".
  std::vector<std::string> texts(std::string_view key) {
    const auto* value = find(key);
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return fail(key, kTextList, value), out;
    for (std::size_t i = 0; i < value->size(); ++i) {
      const auto& item = (*value)[i];
      if (!item.is_string()) {
        return fail(fmt::format("{}[{}]", key, i), kText, &item), std::vector<std::string>{};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A nested reader gives its members paths under the key; only "content" is required, the counts
  // and flag default.
  ToolResult tool_result(std::string_view key) {
    const auto* value = find(key);
    if (value == nullptr || !value->is_object()) return fail(key, kObject, value), ToolResult{};
    MemberReader inner(*value, index_, path(key) + ".");
    ToolResult result;
    result.content = inner.text("content");
    result.is_error = inner.flag_or("is_error", false);
    result.duration_ms = inner.count_or("duration_ms", 0);
    result.token_count = inner.count_or("token_count", 0);
    // Adopted after this reader's own earlier reads, so the first problem in reading order is the
    // one kept.
    adopt(inner);
    return result;
  }

  // A plain string is the short form of text content; otherwise the object's "type" chooses the
  // variant and a nested reader reads the members it needs.
  MessageContent content(std::string_view key) {
    const auto* value = find(key);
    if (value != nullptr && value->is_string()) return TextContent{value->get<std::string>()};
    if (value == nullptr || !value->is_object()) return fail(key, kContent, value), TextContent{};
    MemberReader inner(*value, index_, path(key) + ".");
    const auto type = inner.text("type");
    MessageContent out = TextContent{};
    if (type == "text") {
      out = TextContent{inner.text("text")};
    } else if (type == "tool_call") {
      out = ToolCallContent{inner.text("name"), inner.value_or("args", Json::object())};
    } else if (type == "task") {
      out = TaskContent{inner.text("description")};
    } else if (type == "structured") {
      // The writer merges an object's members beside "type" and writes null as "type" alone.
      Json rest = Json::object();
      // Built from the raw object, not the reader: {"type": "structured", "a": 1} gives {"a": 1},
      // and {"type": "structured"} alone gives null.
      for (const auto& [member, item] : value->items()) {
        if (member != "type") rest[member] = item;
      }
      out = StructuredContent{rest.empty() ? Json(nullptr) : std::move(rest)};
    } else if (inner.ok()) {
      inner.fail("type", kContent, inner.find("type"));
    }
    adopt(inner);
    return out;
  }

  // An empty default becomes a null fallback, which makes "agent_id" required.
  std::string agent_id(const std::string& fallback) {
    return text_or("agent_id", fallback.empty() ? nullptr : fallback.c_str());
  }

  // An absent or null "timestamp" takes the fallback; a non-string or a text parse_rfc3339 rejects
  // fails, and the fallback is still returned so reading can go on.
  Timestamp timestamp(Timestamp fallback) {
    const auto* value = find("timestamp");
    if (value == nullptr || value->is_null()) return fallback;
    if (value->is_string()) {
      if (auto parsed = parse_rfc3339(value->get_ref<const std::string&>())) return *parsed;
    }
    return fail("timestamp", kTime, value), fallback;
  }

  // Only the first failure is recorded, so the reported error is the earliest in reading order,
  // not in the document's member order.
  void fail(std::string_view key, std::string_view expected, const Json* found) {
    if (error_) return;
    error_ = EventReadError{index_, path(key), std::string(expected), describe_json_value(found)};
  }

  bool ok() const { return !error_.has_value(); }
  std::optional<EventReadError>& error() { return error_; }

 private:
  std::string path(std::string_view key) const { return prefix_ + std::string(key); }
  // The nested reader's error counts only when this reader has none yet, which keeps the earlier
  // failure.
  void adopt(MemberReader& inner) {
    if (!error_ && inner.error_) error_ = std::move(inner.error_);
  }

  const Json& object_;
  std::size_t index_;
  std::string prefix_;
  std::optional<EventReadError> error_;
};

// Builds the variant for the kind, reading each field in a fixed order; after a failed read the
// partly filled event is still returned, and the caller drops it once in.ok() is false.
AgentEvent read_payload(EventKind kind, MemberReader& in, const std::string& me, Timestamp when) {
  switch (kind) {
    case EventKind::Started: {
      event::Started e;
      e.agent_id = in.agent_id(me);
      e.task = in.text("task");
      e.timestamp = when;
      return e;
    }
    case EventKind::Completed: {
      event::Completed e;
      e.agent_id = in.agent_id(me);
      e.summary = in.text_or("summary", "");
      e.timestamp = when;
      return e;
    }
    case EventKind::Failed: {
      event::Failed e;
      e.agent_id = in.agent_id(me);
      e.error = in.text_or("error", "");
      e.timestamp = when;
      return e;
    }
    case EventKind::Forked: {
      event::Forked e;
      // Forked has no agent_id, so the default agent id does not apply and both ids are required.
      e.parent_id = in.text("parent_id");
      e.child_id = in.text("child_id");
      e.task = in.text_or("task", "");
      e.timestamp = when;
      return e;
    }
    case EventKind::ThinkingStart:
      return event::ThinkingStart{in.agent_id(me), when};
    case EventKind::ThinkingDelta: {
      event::ThinkingDelta e;
      e.agent_id = in.agent_id(me);
      e.text = in.text("text");
      e.timestamp = when;
      return e;
    }
    case EventKind::ThinkingEnd:
      return event::ThinkingEnd{in.agent_id(me), when};
    case EventKind::ToolCallStart: {
      event::ToolCallStart e;
      e.agent_id = in.agent_id(me);
      e.tool = in.text("tool");
      e.args = in.value_or("args", Json::object());
      e.timestamp = when;
      return e;
    }
    case EventKind::ToolCallEnd: {
      event::ToolCallEnd e;
      e.agent_id = in.agent_id(me);
      e.tool = in.text("tool");
      e.result = in.tool_result("result");
      e.timestamp = when;
      return e;
    }
    case EventKind::ToolCallCached: {
      event::ToolCallCached e;
      e.agent_id = in.agent_id(me);
      e.tool = in.text("tool");
      e.timestamp = when;
      return e;
    }
    case EventKind::MessageSent: {
      event::MessageSent e;
      e.from = in.text("from");
      e.to = in.texts("to");
      e.content = in.content("content");
      e.timestamp = when;
      return e;
    }
    case EventKind::MessageReceived: {
      event::MessageReceived e;
      e.from = in.text("from");
      e.to = in.text("to");
      e.content = in.content("content");
      e.timestamp = when;
      return e;
    }
    case EventKind::TokenUsage: {
      event::TokenUsage e;
      e.agent_id = in.agent_id(me);
      e.input = in.count("input");
      e.output = in.count("output");
      e.cache_read = in.count_or("cache_read", 0);
      e.cache_write = in.count_or("cache_write", 0);
      e.model = in.text_or("model", "");
      e.timestamp = when;
      return e;
    }
    case EventKind::ContextPressure: {
      event::ContextPressure e;
      e.agent_id = in.agent_id(me);
      e.current_ratio = in.number("current_ratio");
      e.trend = in.number_or("trend", 0.0);
      e.timestamp = when;
      return e;
    }
    case EventKind::StateTransition: {
      event::StateTransition e;
      e.agent_id = in.agent_id(me);
      e.from = in.text("from");
      e.to = in.text("to");
      e.condition = in.text_or("condition", "");
      e.timestamp = when;
      return e;
    }
    case EventKind::OutputDelta: {
      event::OutputDelta e;
      e.agent_id = in.agent_id(me);
      e.text = in.text("text");
      e.timestamp = when;
      return e;
    }
    case EventKind::OutputComplete:
      // OutputComplete is built after the switch so that every path returns a value; a kind
      // outside the enum would also end there.
      break;
  }
  event::OutputComplete e;
  e.agent_id = in.agent_id(me);
  e.content = in.text("content");
  e.timestamp = when;
  return e;
}

// E.g. "one of the event types started, completed, failed, ...", listing every tag in the kinds'
// order.
std::string type_choices() {
  return fmt::format("one of the event types {}", fmt::join(event_tags(), ", "));
}

}  // namespace

std::string EventReadError::message() const {
  // An empty member marks an error about the event as a whole, e.g. event 3: expected an event
  // object, found an array.
  if (member.empty()) return fmt::format("event {}: expected {}, found {}", index, expected, found);
  return fmt::format("event {}: member \"{}\": expected {}, found {}", index, member, expected,
                     found);
}

std::expected<AgentEvent, EventReadError> event_from_json(const nlohmann::json& value,
                                                          const EventReadOptions& options,
                                                          std::size_t index) {
  if (!value.is_object()) {
    return std::unexpected(
        EventReadError{index, "", "an event object", describe_json_value(&value)});
  }
  MemberReader in(value, index);
  const auto* type = in.find("type");
  // A missing "type", a non-string one and an unknown tag fail alike, e.g. member "type": expected
  // one of the event types ..., found the string "stop".
  const auto kind = (type != nullptr && type->is_string())
                        ? event_kind_from_tag(type->get_ref<const std::string&>())
                        : std::nullopt;
  if (!kind) {
    return std::unexpected(
        EventReadError{index, "type", type_choices(), describe_json_value(type)});
  }
  // Read before the payload, so a bad timestamp is the error reported even when payload members
  // are also wrong.
  const auto when = in.timestamp(options.now);
  auto event = read_payload(*kind, in, options.default_agent_id, when);
  if (!in.ok()) return std::unexpected(std::move(*in.error()));
  return event;
}

std::expected<std::vector<AgentEvent>, EventReadError> events_from_json(
    const nlohmann::json& value, const EventReadOptions& options) {
  std::vector<AgentEvent> events;
  // Anything but an array is read as a single event at index 0, so a scalar fails as "expected an
  // event object".
  if (!value.is_array()) {
    auto event = event_from_json(value, options, 0);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
    return events;
  }
  events.reserve(value.size());
  // Each element's position becomes its error index; the first failure discards the events read so
  // far, and an empty array gives an empty list.
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto event = event_from_json(value[i], options, i);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace brask::core
