#include "brask/server/session/event_texts.h"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "brask/core/unicode.h"

namespace brask::server::session {
namespace texts {
inline constexpr std::string_view kCutMark = "... (cut, {} bytes in all)";
}  // namespace texts

namespace {

using nlohmann::json;

// What a record costs beyond its texts: the event, its shared handle and the log's slot.
constexpr std::size_t kEventOverhead = 256;
// What each value of a JSON tree costs beyond its text.
constexpr std::size_t kJsonValueOverhead = 32;

std::size_t weigh(const std::string& text) {
  return text.size();
}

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

std::size_t weigh(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += kJsonValueOverhead + text.size();
  return bytes;
}

std::size_t weigh(const core::MessageContent& content) {
  return std::visit(
      [](const auto& c) -> std::size_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, core::TextContent>) {
          return weigh(c.text);
        } else if constexpr (std::is_same_v<C, core::ToolCallContent>) {
          return weigh(c.name) + weigh(c.args);
        } else if constexpr (std::is_same_v<C, core::TaskContent>) {
          return weigh(c.description);
        } else {
          return weigh(c.value);
        }
      },
      content);
}

namespace e = core::event;
std::size_t texts_of(const e::Started& x) {
  return weigh(x.agent_id) + weigh(x.task);
}
std::size_t texts_of(const e::Completed& x) {
  return weigh(x.agent_id) + weigh(x.summary);
}
std::size_t texts_of(const e::Failed& x) {
  return weigh(x.agent_id) + weigh(x.error);
}
std::size_t texts_of(const e::Forked& x) {
  return weigh(x.parent_id) + weigh(x.child_id) + weigh(x.task);
}
std::size_t texts_of(const e::ThinkingStart& x) {
  return weigh(x.agent_id);
}
std::size_t texts_of(const e::ThinkingDelta& x) {
  return weigh(x.agent_id) + weigh(x.text);
}
std::size_t texts_of(const e::ThinkingEnd& x) {
  return weigh(x.agent_id);
}
std::size_t texts_of(const e::ToolCallStart& x) {
  return weigh(x.agent_id) + weigh(x.tool) + weigh(x.args);
}
std::size_t texts_of(const e::ToolCallEnd& x) {
  return weigh(x.agent_id) + weigh(x.tool) + weigh(x.result.content);
}
std::size_t texts_of(const e::ToolCallCached& x) {
  return weigh(x.agent_id) + weigh(x.tool);
}
std::size_t texts_of(const e::MessageSent& x) {
  return weigh(x.from) + weigh(x.to) + weigh(x.content);
}
std::size_t texts_of(const e::MessageReceived& x) {
  return weigh(x.from) + weigh(x.to) + weigh(x.content);
}
std::size_t texts_of(const e::TokenUsage& x) {
  return weigh(x.agent_id) + weigh(x.model);
}
std::size_t texts_of(const e::ContextPressure& x) {
  return weigh(x.agent_id);
}
std::size_t texts_of(const e::StateTransition& x) {
  return weigh(x.agent_id) + weigh(x.from) + weigh(x.to) + weigh(x.condition);
}
std::size_t texts_of(const e::OutputDelta& x) {
  return weigh(x.agent_id) + weigh(x.text);
}
std::size_t texts_of(const e::OutputComplete& x) {
  return weigh(x.agent_id) + weigh(x.content);
}

}  // namespace

std::size_t event_bytes(const core::AgentEvent& event) {
  return kEventOverhead + std::visit([](const auto& e) { return texts_of(e); }, event.payload());
}

std::size_t count_long_texts(const json& value, std::size_t max_bytes) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() > max_bytes ? 1 : 0;
  std::size_t count = 0;
  if (value.is_structured()) {
    for (const auto& item : value) count += count_long_texts(item, max_bytes);
  }
  return count;
}

std::size_t cut_long_texts(json& value, std::size_t max_bytes) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() <= max_bytes) return 0;
    const auto whole = text.size();
    text.resize(core::utf8_prefix_bytes(text, max_bytes).size());
    text += fmt::format(fmt::runtime(texts::kCutMark), whole);
    text.shrink_to_fit();
    return 1;
  }
  std::size_t count = 0;
  if (value.is_structured()) {
    for (auto& item : value) count += cut_long_texts(item, max_bytes);
  }
  return count;
}

}  // namespace brask::server::session
