/*
 * Checks read_hook_input, which parses and validates a hook input's JSON, and hook_events, which
 * maps a parsed input to agent events. The recorded fixtures go through both, and the events are
 * compared as JSON with their timestamps removed by events_json. Other tests cover the forms a
 * tool response takes, the exact message for each malformed input, the shared nesting limit, how
 * texts of huge inputs are cut, the order of the event table, and how a session's task is chosen
 * from its opening inputs.
 */
#include "brask/integrations/claude_code_hook.h"

#include <string>

#include <gtest/gtest.h>

#include "brask/core/event_json.h"
#include "brask/core/json_read.h"
#include "hook_fixtures.h"

namespace brask::integrations {
namespace {

using nlohmann::json;

using test_support::hook_fixture;

// The events as their JSON values, without the timestamps.
json events_json(const std::vector<core::AgentEvent>& events) {
  // Dropping the timestamp lets the expected events be written as fixed JSON.
  json out = json::array();
  for (const auto& event : events) {
    auto value = core::event_to_json_value(event);
    EXPECT_TRUE(value.has_value());
    value->erase("timestamp");
    out.push_back(*value);
  }
  return out;
}

json mapped(const std::string& text, bool opens_session = false) {
  auto input = read_hook_input(text);
  EXPECT_TRUE(input.has_value()) << (input ? "" : input.error().message());
  // On a parse failure it returns null JSON, so the comparison fails instead of the missing input
  // being used.
  if (!input) return nullptr;
  return events_json(hook_events(*input, {.agent_id = "cc", .opens_session = opens_session}));
}

TEST(ClaudeCodeHook, EveryRecordedEventBecomesItsAgentEvents) {
  struct Case {
    const char* file;
    bool opens_session;
    json expected;
  };
  // The prompt maps to a message_received event only when it does not open the session. A
  // pre_compact maps to context pressure at kAutoCompactRatio, with a trend of zero.
  const Case cases[] = {
      {"session_start.json",
       true,
       {{{"type", "state_transition"},
         {"agent_id", "cc"},
         {"from", ""},
         {"to", "session_start"},
         {"condition", "startup"}}}},
      // The opening prompt is the session's task (its `started` event comes with the session).
      {"user_prompt_submit.json", true, json::array()},
      {"user_prompt_submit.json",
       false,
       {{{"type", "message_received"},
         {"from", "user"},
         {"to", "cc"},
         {"content",
          {{"type", "text"},
           {"text", "Fix the rounding bug in apply_discount and run the tests"}}}}}},
      {"pre_tool_use.json",
       false,
       {{{"type", "tool_call_start"},
         {"agent_id", "cc"},
         {"tool", "Bash"},
         {"args",
          {{"command", "pytest -q tests/test_cart.py"}, {"description", "Run the cart tests"}}}}}},
      {"post_tool_use.json",
       false,
       {{{"type", "tool_call_end"},
         {"agent_id", "cc"},
         {"tool", "Bash"},
         {"result",
          {{"content",
            "....F\nFAILED tests/test_cart.py::test_rounding - assert 9.99 == 10.0\n1 failed, 4 "
            "passed in 0.12s"},
           {"is_error", false},
           {"duration_ms", 0},
           {"token_count", 0}}}}}},
      {"notification.json",
       false,
       {{{"type", "message_sent"},
         {"from", "cc"},
         {"to", {"user"}},
         {"content",
          {{"type", "text"}, {"text", "The assistant needs your permission to use Bash"}}}}}},
      {"stop.json", false, {{{"type", "output_complete"}, {"agent_id", "cc"}, {"content", ""}}}},
      {"subagent_stop.json",
       false,
       {{{"type", "state_transition"},
         {"agent_id", "cc"},
         {"from", "subagent"},
         {"to", "subagent_stop"},
         {"condition", ""}}}},
      {"pre_compact.json",
       false,
       {{{"type", "context_pressure"},
         {"agent_id", "cc"},
         {"current_ratio", kAutoCompactRatio},
         {"trend", 0.0}}}},
      {"session_end.json",
       false,
       {{{"type", "completed"}, {"agent_id", "cc"}, {"summary", "logout"}}}},
      // A hook event this version does not know is read and fed as nothing.
      {"unknown_event.json", false, json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapped(hook_fixture(c.file), c.opens_session), c.expected) << c.file;
  }
}

TEST(ClaudeCodeHook, ResponsesAndTriggersInTheirOtherForms) {
  const json base = {{"session_id", "s"}, {"hook_event_name", "PostToolUse"}, {"tool_name", "T"}};
  struct Case {
    json extra;
    std::string content;
    bool is_error;
  };
  // With no response, the content is empty and not an error. An object's success of false marks an
  // error. An object without text is written as its JSON. The nested case reads the inner object's
  // members as "text":"x" then "type":"text", which gives "x\ntext".
  const Case cases[] = {
      {{{"tool_response", "plain text"}}, "plain text", false},
      {json::object(), "", false},
      {{{"tool_response", {{"filePath", "/a.py"}, {"success", false}}}}, "/a.py", true},
      // Every text inside, in the order of the (sorted) members.
      {{{"tool_response", {{"is_error", true}, {"content", {{{"type", "text"}, {"text", "x"}}}}}}},
       "x\ntext",
       true},
      {{{"tool_response", {{"exit", 3}}}}, "{\"exit\":3}", false},
      // A flag of the wrong kind is not taken as a verdict.
      {{{"tool_response", {{"success", "no"}}}}, "no", false},
  };
  for (const auto& c : cases) {
    json input = base;
    input.update(c.extra);
    const auto events = mapped(input.dump());
    ASSERT_EQ(events.size(), 1u) << input;
    EXPECT_EQ(events[0]["result"]["content"], c.content) << input;
    EXPECT_EQ(events[0]["result"]["is_error"], c.is_error) << input;
  }

  const json manual = {
      {"session_id", "s"}, {"hook_event_name", "PreCompact"}, {"trigger", "manual"}};
  // With a manual trigger, PreCompact maps to an event whose "to" is compacting, unlike the
  // fixture's context_pressure.
  EXPECT_EQ(mapped(manual.dump())[0]["to"], "compacting");
}

TEST(ClaudeCodeHook, MalformedInputsAreRefusedWithTheMemberAndWhatWasExpected) {
  // Deep enough to overflow the stack of anything that walks it recursively.
  const std::string deep = R"({"session_id": "s", "hook_event_name": "PostToolUse",
      "tool_name": "T", "tool_response": )" +
                           std::string(100'000, '[') + std::string(100'000, ']') + "}";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message names the member, what was expected and what was found. Invalid UTF-8 counts as
  // text that is not JSON. An id of 257 bytes is quoted by its first 40 bytes and an ellipsis.
  const Case cases[] = {
      {hook_fixture("not_json.txt"),
       "hook input: expected a JSON object, found text that is not JSON"},
      {"[1, 2]", "hook input: expected a JSON object, found an array"},
      {"\"\xff\"", "hook input: expected a JSON object, found text that is not JSON"},
      {hook_fixture("missing_event_name.json"),
       "hook input: member \"hook_event_name\": expected a non-empty string, found nothing"},
      {R"({"hook_event_name": "Stop"})",
       "hook input: member \"session_id\": expected a non-empty string, found nothing"},
      {R"({"session_id": "", "hook_event_name": "Stop"})",
       "hook input: member \"session_id\": expected a non-empty string, found the string \"\""},
      {R"({"session_id": "s", "hook_event_name": "PreToolUse", "tool_input": {}})",
       "hook input: member \"tool_name\": expected a non-empty string, found nothing"},
      {R"({"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash",
           "tool_input": "ls"})",
       "hook input: member \"tool_input\": expected an object, found the string \"ls\""},
      {R"({"session_id": "s", "hook_event_name": "UserPromptSubmit", "prompt": 7})",
       "hook input: member \"prompt\": expected a string, found an integer"},
      {R"({"session_id": "s", "hook_event_name": "Stop", "stop_hook_active": "yes"})",
       "hook input: member \"stop_hook_active\": expected true or false, found the string "
       "\"yes\""},
      {deep, "hook input: expected JSON nested at most 64 levels deep, found deeper nesting"},
      // The page could neither show nor delete these: the browser resolves them in its address.
      {R"({"session_id": ".", "hook_event_name": "Stop"})",
       "hook input: member \"session_id\": expected a session id other than \".\" and \"..\", "
       "found the string \".\""},
      {R"({"session_id": "..", "hook_event_name": "Stop"})",
       "hook input: member \"session_id\": expected a session id other than \".\" and \"..\", "
       "found the string \"..\""},
      {json{{"session_id", std::string(257, 's')}, {"hook_event_name", "Stop"}}.dump(),
       "hook input: member \"session_id\": expected a string of at most 256 bytes, found the "
       "string \"" +
           std::string(40, 's') + "\"..."},
  };
  for (const auto& c : cases) {
    const auto input = read_hook_input(c.text);
    ASSERT_FALSE(input.has_value()) << c.text;
    EXPECT_EQ(input.error().message(), c.message);
  }
}

// A hook input is held to the nesting limit of every JSON the system reads, no more, no less:
// the object itself is the first level.
TEST(ClaudeCodeHook, NestingIsHeldToTheOneJsonLimit) {
  // nested(n) puts n-1 brackets inside the object. For example, nested(3) holds "[[]]", which is
  // three levels with the object as the first.
  const auto nested = [](std::size_t levels) {
    return R"({"session_id": "s", "hook_event_name": "PostToolUse", "tool_name": "T",
               "tool_response": )" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_hook_input(nested(core::kMaxJsonDepth)).has_value());
  const auto deeper = read_hook_input(nested(core::kMaxJsonDepth + 1));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().found, "deeper nesting");
  // core::read_json refuses the same text as too deep, so both readers keep one limit.
  EXPECT_EQ(core::read_json(nested(core::kMaxJsonDepth + 1)).error().too_deep, true);
}

TEST(ClaudeCodeHook, HugeInputsAreReadAndTheirTextsCutOnACharacterBoundary) {
  // 10 MB of a two-byte character: the cut must not split one.
  std::string big;
  // 5,000,000 copies of a two-byte character make a 10 MB text.
  for (std::size_t i = 0; i < 5'000'000; ++i) big += "\xc3\xa9";
  const json pre = {{"session_id", "s"},
                    {"hook_event_name", "PreToolUse"},
                    {"tool_name", "Write"},
                    {"tool_input", {{"file_path", "big.txt"}, {"content", big}}}};
  auto input = read_hook_input(pre.dump());
  ASSERT_TRUE(input.has_value());
  // The tool input is kept whole. Only the texts taken into events are cut.
  EXPECT_EQ(input->tool_input["content"].get_ref<const std::string&>().size(), big.size());

  json post = pre;
  post["hook_event_name"] = "PostToolUse";
  post["tool_response"] = big;
  input = read_hook_input(post.dump());
  ASSERT_TRUE(input.has_value());
  const auto events = hook_events(*input, {});
  const auto& content = events.at(0).get_if<core::event::ToolCallEnd>()->result.content;
  // The response text is cut to exactly kMaxHookTextBytes, ending on a whole character.
  EXPECT_EQ(content.size(), kMaxHookTextBytes);
  EXPECT_EQ(content, big.substr(0, kMaxHookTextBytes));

  // Here the two-byte character would span bytes kMaxHookTextBytes-1 and kMaxHookTextBytes. It is
  // dropped whole, leaving only the run of 'a'.
  post["tool_response"] = std::string(kMaxHookTextBytes - 1, 'a') + "\xc3\xa9";
  input = read_hook_input(post.dump());
  EXPECT_EQ(hook_response_text(input->tool_response), std::string(kMaxHookTextBytes - 1, 'a'));
}

TEST(ClaudeCodeHook, TheTableCoversEveryEventOnceInOrder) {
  // Each table entry sits at the index of its enum value, and its name maps back to that value.
  for (std::size_t i = 0; i < kHookEvents.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kHookEvents[i].event), i);
    EXPECT_EQ(hook_event_from_name(kHookEvents[i].name), kHookEvents[i].event);
  }
  // Names match only in their exact case.
  EXPECT_EQ(hook_event_from_name("pretooluse"), std::nullopt);
}

TEST(ClaudeCodeHook, SessionTaskIsTheOpeningPromptOrNamesTheDirectory) {
  // The prompt becomes the task. Without one, the task names the input's cwd.
  EXPECT_EQ(hook_session_task(*read_hook_input(hook_fixture("user_prompt_submit.json"))),
            "Fix the rounding bug in apply_discount and run the tests");
  EXPECT_EQ(hook_session_task(*read_hook_input(hook_fixture("session_start.json"))),
            "coding-assistant session in /home/dev/shop");
}

TEST(ClaudeCodeHook, TheFirstPromptAfterAnotherOpenerTakesTheDirectoryTasksPlace) {
  // Only the directory line is waiting for a prompt; a task someone typed is kept.
  for (const auto* start : {"session_start.json", "pre_tool_use.json"}) {
    // The directory task from session_start or pre_tool_use is waiting for a prompt. The same
    // holds when the cwd is missing.
    EXPECT_TRUE(awaits_prompt_task(hook_session_task(*read_hook_input(hook_fixture(start)))));
  }
  json no_cwd = json::parse(hook_fixture("session_start.json"));
  no_cwd.erase("cwd");
  EXPECT_TRUE(awaits_prompt_task(hook_session_task(*read_hook_input(no_cwd.dump()))));
  EXPECT_FALSE(awaits_prompt_task("Fix the rounding bug in apply_discount and run the tests"));
  // A text that only contains the directory phrase, with more around it, is a typed task and is
  // kept.
  EXPECT_FALSE(awaits_prompt_task("a coding-assistant session in /tmp, reviewed"));

  // The prompt that takes the task is the session's `started` event, not a received message.
  auto input = read_hook_input(hook_fixture("user_prompt_submit.json"));
  ASSERT_TRUE(input.has_value());
  // With takes_task set, the prompt maps to a started event holding the task, instead of a
  // message_received event.
  EXPECT_EQ(events_json(hook_events(*input, {.agent_id = "cc", .takes_task = true})),
            json({{{"type", "started"},
                   {"agent_id", "cc"},
                   {"task", "Fix the rounding bug in apply_discount and run the tests"}}}));
}

}  // namespace
}  // namespace brask::integrations
