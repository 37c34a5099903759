/*
 * Weighs the texts of agent events and cuts those that are too long. The each_text template lists
 * the text fields of each payload type, and every operation here goes through it: event_bytes
 * passes a weighing callback, and cut_long_texts passes first a counting callback and then a
 * cutting one, so weighing and cutting always cover the same fields. Weights add fixed overheads
 * to text sizes. Cutting works on a copy of the payload and rebuilds the event from it, and only
 * when at least one text is over the limit.
 */
#include "brask/server/session/event_texts.h"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "brask/core/unicode.h"

namespace brask::server::session {
namespace texts {
// The {} receives the text's size before the cut. The mark is appended after the kept prefix, so a
// cut text is longer than max_bytes by the length of the mark.
inline constexpr std::string_view kCutMark = "... (cut, {} bytes in all)";
}  // namespace texts

namespace {

using nlohmann::json;

// What a record costs beyond its texts: the event, its shared handle and the log's slot.
constexpr std::size_t kEventOverhead = 256;
// What each value of a JSON tree costs beyond its text.
constexpr std::size_t kJsonValueOverhead = 32;

// Calls `on` with each text of event payload `x` (strings, lists of strings, JSON values), as
// const or not as `x` is: the one list of an event's texts, for weighing and for cutting.
template <typename X, typename On>
void each_text(X& x, On&& on) {
  namespace e = core::event;
  using T = std::remove_const_t<X>;
  // Within message content, a text part gives its text, a tool call gives its name and args, and a
  // task gives its description; any other alternative gives its value.
  const auto content = [&on](auto& c) {
    std::visit(
        [&on](auto& part) {
          using C = std::remove_const_t<std::remove_reference_t<decltype(part)>>;
          if constexpr (std::is_same_v<C, core::TextContent>) {
            on(part.text);
          } else if constexpr (std::is_same_v<C, core::ToolCallContent>) {
            on(part.name);
            on(part.args);
          } else if constexpr (std::is_same_v<C, core::TaskContent>) {
            on(part.description);
          } else {
            on(part.value);
          }
        },
        c);
  };
  // Any payload type not named in these branches falls to the last one, which yields only
  // agent_id. A new payload type with texts needs its own branch here, or its texts are neither
  // weighed nor cut.
  if constexpr (std::is_same_v<T, e::Started>) {
    on(x.agent_id), on(x.task);
  } else if constexpr (std::is_same_v<T, e::Completed>) {
    on(x.agent_id), on(x.summary);
  } else if constexpr (std::is_same_v<T, e::Failed>) {
    on(x.agent_id), on(x.error);
  } else if constexpr (std::is_same_v<T, e::Forked>) {
    on(x.parent_id), on(x.child_id), on(x.task);
  } else if constexpr (std::is_same_v<T, e::ThinkingDelta> || std::is_same_v<T, e::OutputDelta>) {
    on(x.agent_id), on(x.text);
  } else if constexpr (std::is_same_v<T, e::ToolCallStart>) {
    on(x.agent_id), on(x.tool), on(x.args);
  } else if constexpr (std::is_same_v<T, e::ToolCallEnd>) {
    on(x.agent_id), on(x.tool), on(x.result.content);
  } else if constexpr (std::is_same_v<T, e::ToolCallCached>) {
    on(x.agent_id), on(x.tool);
  } else if constexpr (std::is_same_v<T, e::MessageSent> || std::is_same_v<T, e::MessageReceived>) {
    on(x.from), on(x.to), content(x.content);
  } else if constexpr (std::is_same_v<T, e::TokenUsage>) {
    on(x.agent_id), on(x.model);
  } else if constexpr (std::is_same_v<T, e::StateTransition>) {
    on(x.agent_id), on(x.from), on(x.to), on(x.condition);
  } else if constexpr (std::is_same_v<T, e::OutputComplete>) {
    on(x.agent_id), on(x.content);
  } else {
    on(x.agent_id);
  }
}

std::size_t weigh(const std::string& text) {
  return text.size();
}

// Numbers, booleans and null cost only the overhead. Strings add their size, and objects add each
// key plus the weight of its value, recursively. Example: {"a":"xy"} weighs 32 + 1 + (32 + 2) =
// 67.
std::size_t weigh(const json& value) {
  std::size_t bytes = kJsonValueOverhead;
  if (value.is_string()) return bytes + value.get_ref<const std::string&>().size();
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) bytes += key.size() + weigh(item);
  } else if (value.is_array()) {
    for (const auto& item : value) bytes += weigh(item);
  }
  return bytes;
}

// Each string costs the overhead plus its size, and the list itself adds nothing; {"ab","c"}
// weighs 34 + 33 = 67.
std::size_t weigh(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += kJsonValueOverhead + text.size();
  return bytes;
}

// Returns 1 for a cut text and 0 otherwise, so the sums count texts rather than bytes.
// shrink_to_fit lets go of the memory the long text held.
std::size_t cut(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return 0;
  const auto whole = text.size();
  text.resize(core::utf8_prefix_bytes(text, max_bytes).size());
  text += fmt::format(fmt::runtime(texts::kCutMark), whole);
  text.shrink_to_fit();
  return 1;
}

// Descends into arrays and into object values; object keys are never cut, and non-string scalars
// count 0.
std::size_t cut(json& value, std::size_t max_bytes) {
  if (value.is_string()) return cut(value.get_ref<std::string&>(), max_bytes);
  std::size_t count = 0;
  if (value.is_structured()) {
    for (auto& item : value) count += cut(item, max_bytes);
  }
  return count;
}

std::size_t cut(std::vector<std::string>& texts, std::size_t max_bytes) {
  std::size_t count = 0;
  for (auto& text : texts) count += cut(text, max_bytes);
  return count;
}

// Uses the same test as cut, so the count taken here matches the number of texts cut afterwards.
std::size_t long_texts(const std::string& text, std::size_t max_bytes) {
  return text.size() > max_bytes ? 1 : 0;
}

std::size_t long_texts(const json& value, std::size_t max_bytes) {
  if (value.is_string()) return long_texts(value.get_ref<const std::string&>(), max_bytes);
  std::size_t count = 0;
  if (value.is_structured()) {
    for (const auto& item : value) count += long_texts(item, max_bytes);
  }
  return count;
}

std::size_t long_texts(const std::vector<std::string>& texts, std::size_t max_bytes) {
  std::size_t count = 0;
  for (const auto& text : texts) count += long_texts(text, max_bytes);
  return count;
}

}  // namespace

std::size_t event_bytes(const core::AgentEvent& event) {
  std::size_t bytes = kEventOverhead;
  std::visit(
      [&bytes](const auto& x) { each_text(x, [&bytes](const auto& t) { bytes += weigh(t); }); },
      event.payload());
  return bytes;
}

std::size_t cut_long_texts(core::AgentEvent& event, std::size_t max_bytes) {
  std::size_t long_ones = 0;
  std::visit(
      [&](const auto& x) {
        each_text(x, [&](const auto& t) { long_ones += long_texts(t, max_bytes); });
      },
      event.payload());
  // An event without long texts is left as it is, with no copy of its payload.
  if (long_ones == 0) return 0;
  // Events are not changed once made: a cut one is made anew from a cut copy of its payload.
  auto payload = event.payload();
  std::size_t count = 0;
  std::visit([&](auto& x) { each_text(x, [&](auto& t) { count += cut(t, max_bytes); }); }, payload);
  event = core::AgentEvent(std::move(payload));
  return count;
}

}  // namespace brask::server::session
