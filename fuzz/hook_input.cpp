// Coding-assistant hook inputs: the reader, the events each input stands for (written and read
// back in their JSON form), and the answer in the hook protocol.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "brask/core/event_json.h"
#include "brask/integrations/claude_code_answer.h"
#include "brask/integrations/claude_code_hook.h"
#include "check.h"

namespace {

namespace integrations = brask::integrations;
namespace core = brask::core;
namespace iv = core::intervention;

// What the cycles chose, picked by the input's length: nothing, advice, a replace, a stop.
std::vector<core::Intervention> chosen_for(std::size_t size) {
  switch (size % 4) {
    case 1:
      return {iv::Nudge{"Note: try another way", "loop"}};
    case 2:
      return {iv::Replace{"Previous agent failed: loop", "m"}};
    case 3:
      return {iv::Pause{"looped", core::Uuid{}}, iv::Resume{}};
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto input = integrations::read_hook_input(text);
  if (!input) {
    FUZZ_CHECK(!input.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!input->session_id.empty() && !input->event_name.empty());
  using integrations::HookEvent;
  if (input->event == HookEvent::PreToolUse || input->event == HookEvent::PostToolUse) {
    FUZZ_CHECK(input->tool_input.is_object() && !input->tool_name.empty());
  }
  FUZZ_CHECK(integrations::hook_response_text(input->tool_response).size() <=
             integrations::kMaxHookTextBytes);

  for (const bool opens : {false, true}) {
    const auto events = integrations::hook_events(*input, {.opens_session = opens});
    FUZZ_CHECK(events.size() <= 1);
    for (const auto& event : events) {
      // The events are recorded and streamed in their JSON form: it must read back as the same
      // event.
      const auto written = core::event_to_json_value(event);
      FUZZ_CHECK(written.has_value());
      const auto read = core::event_from_json(*written, {});
      FUZZ_CHECK(read.has_value());
      FUZZ_CHECK(core::event_to_json_value(*read) == written);
    }
  }

  integrations::HookDecisions decisions;
  for (int call = 0; call < 2; ++call) {
    const auto answer = integrations::render_reply(
        decisions.answer(*input, chosen_for(size + call)), input->event_name);
    FUZZ_CHECK(answer.is_object() && answer.size() <= 2);
    // The answer goes out as JSON text: it must be writable (valid UTF-8 throughout).
    FUZZ_CHECK(!answer.dump().empty());
  }
  return 0;
}
