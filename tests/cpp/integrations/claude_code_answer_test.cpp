#include "brask/integrations/claude_code_answer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brask/harness/external_session.h"

namespace brask::integrations {
namespace {

using nlohmann::json;
namespace iv = core::intervention;

HookInput input_for(std::string_view event, bool stop_hook_active = false) {
  json value = {{"session_id", "s"},
                {"hook_event_name", event},
                {"tool_name", "Bash"},
                {"prompt", "p"},
                {"stop_hook_active", stop_hook_active}};
  auto input = read_hook_input(value.dump());
  EXPECT_TRUE(input.has_value());
  return *input;
}

const core::Intervention kPause = iv::Pause{"Agent looped", core::Uuid{}};
const core::Intervention kNudge = iv::Nudge{"Note: try something else", "looped"};
const core::Intervention kEscalate = iv::Escalate{std::nullopt, 50000, "Needs a stronger model"};
const core::Intervention kReplace = iv::Replace{"Previous agent failed: leak", "m"};

json deny(std::string_view reason) {
  return {{"hookSpecificOutput",
           {{"hookEventName", "PreToolUse"},
            {"permissionDecision", "deny"},
            {"permissionDecisionReason", reason}}}};
}
json ask(std::string_view reason) {
  return {{"hookSpecificOutput",
           {{"hookEventName", "PreToolUse"},
            {"permissionDecision", "ask"},
            {"permissionDecisionReason", reason}}}};
}
json block(std::string_view reason) {
  return {{"decision", "block"}, {"reason", reason}};
}
json halt(std::string_view reason) {
  return {{"continue", false}, {"stopReason", reason}};
}

TEST(ClaudeCodeAnswer, EachHookEventAnswersEachWeightAsTheTableSays) {
  struct Case {
    std::string_view event;
    std::vector<core::Intervention> chosen;
    json expected;
  };
  const Case cases[] = {
      {"PreToolUse", {}, json::object()},
      {"PreToolUse", {kPause}, deny("Agent looped")},
      {"PreToolUse", {kEscalate}, ask("Needs a stronger model")},
      {"PreToolUse", {kNudge, kEscalate, kPause}, deny("Agent looped")},
      // A hook cannot rewrite the call, so a replace refuses it (before an escalation's ask).
      {"PreToolUse", {kEscalate, kReplace}, deny("Previous agent failed: leak")},
      {"PostToolUse", {kReplace, kNudge}, block("Previous agent failed: leak")},
      {"Stop", {kReplace}, block("Previous agent failed: leak")},
      {"Notification", {kReplace}, json::object()},
      {"PostToolUse", {kNudge}, block("Note: try something else")},
      {"PostToolUse", {kEscalate}, block("Needs a stronger model")},
      {"PostToolUse", {kNudge, kPause}, halt("Agent looped")},
      // The same message twice is said once; different ones one per line.
      {"PostToolUse",
       {kNudge, kNudge, iv::Interject{"STOP. Change your approach.", "x"}},
       block("Note: try something else\nSTOP. Change your approach.")},
      {"Stop", {kNudge}, block("Note: try something else")},
      {"Stop", {kPause}, halt("Agent looped")},
      {"SubagentStop", {kNudge}, block("Note: try something else")},
      {"UserPromptSubmit", {kPause}, block("Agent looped")},
      {"UserPromptSubmit", {kNudge}, json::object()},
      {"Notification", {iv::CircuitBreak{"Critical issue"}}, halt("Critical issue")},
      {"PreCompact", {iv::Quarantine{"Secret in output"}}, halt("Secret in output")},
      {"SessionStart",
       {iv::Isolate{core::IsolationLevel::FullSandbox, "Sandbox"}},
       halt("Sandbox")},
      {"SessionEnd", {kPause, kNudge}, json::object()},
      {"SomethingNew", {kPause}, json::object()},
      {"PostToolUse", {iv::Resume{}}, json::object()},
  };
  for (const auto& c : cases) {
    HookDecisions decisions;
    EXPECT_EQ(decisions.answer(input_for(c.event), c.chosen), c.expected) << c.event;
  }
}

TEST(ClaudeCodeAnswer, EveryRenderedReplyReadsBackAsItsDecisionAndReason) {
  const std::pair<Reply, std::optional<SaidReply>> cases[] = {
      {Reply::Deny, SaidReply{"deny", "why \"not\""}},
      {Reply::Ask, SaidReply{"ask", "why \"not\""}},
      {Reply::Block, SaidReply{"block", "why \"not\""}},
      {Reply::Halt, SaidReply{"halt", "why \"not\""}},
      {Reply::Nothing, std::nullopt},
  };
  for (const auto& [reply, said] : cases) {
    EXPECT_EQ(reply_said(render_reply(reply, "PreToolUse", "why \"not\"")), said)
        << static_cast<int>(reply);
  }
  // Anything else says nothing.
  for (const auto& other : {json(nullptr), json::array({"deny"}), json{{"continue", true}},
                            json{{"decision", "approve"}}, json{{"hookSpecificOutput", "deny"}},
                            json{{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}}}}}) {
    EXPECT_EQ(reply_said(other), std::nullopt) << other;
  }
}

TEST(ClaudeCodeAnswer, AStopHookAlreadyActiveIsNotBlockedAgain) {
  HookDecisions decisions;
  EXPECT_EQ(decisions.answer(input_for("Stop", true), std::vector{kNudge}), json::object());
  EXPECT_EQ(decisions.answer(input_for("Stop", true), std::vector{kPause}), halt("Agent looped"));
}

TEST(ClaudeCodeAnswer, MessagesOfInterventionsWithoutText) {
  EXPECT_EQ(intervention_message(iv::Compact{0.6, core::CompressionLayer::Microcompact}),
            "Your context is getting full: compact it to about 60% of its size (Microcompact "
            "compaction) before going on.");
  EXPECT_EQ(intervention_message(iv::Fork{2, {"implement", "verify"}}),
            "Split the work into 2 parts: implement, verify.");
  EXPECT_EQ(intervention_message(iv::Degrade{core::DegradeLevel::Mild}),
            "Keep costs down: use a cheaper way to reach the goal (Mild degradation).");
  EXPECT_EQ(intervention_message(iv::Replace{"Previous agent failed: x", "m"}),
            "Previous agent failed: x");
  EXPECT_EQ(intervention_message(iv::Resume{}), "");
}

TEST(ClaudeCodeAnswer, AStopHoldsForEveryToolCallUntilAResume) {
  HookDecisions decisions;
  EXPECT_EQ(decisions.answer(input_for("PostToolUse"), std::vector{kPause}), halt("Agent looped"));
  EXPECT_EQ(decisions.held_stop(), "Agent looped");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(decisions.answer(input_for("PreToolUse"), {}), deny("Agent looped"));
  }
  // Only tool calls are held back: the user can still talk to the assistant.
  EXPECT_EQ(decisions.answer(input_for("UserPromptSubmit"), {}), json::object());
  EXPECT_EQ(
      decisions.answer(input_for("PreToolUse"), std::vector<core::Intervention>{iv::Resume{}}),
      json::object());
  EXPECT_EQ(decisions.held_stop(), std::nullopt);
}

TEST(ClaudeCodeAnswer, AdviceThatCannotBeSaidWaitsForTheNextAnswerThatCan) {
  HookDecisions decisions;
  EXPECT_EQ(decisions.answer(input_for("PreToolUse"), std::vector{kNudge}), json::object());
  EXPECT_EQ(decisions.answer(input_for("UserPromptSubmit"), {}), json::object());
  EXPECT_EQ(decisions.waiting_advice(), 1u);
  EXPECT_EQ(decisions.answer(input_for("PostToolUse"), {}), block("Note: try something else"));
  EXPECT_EQ(decisions.waiting_advice(), 0u);
  EXPECT_EQ(decisions.answer(input_for("PostToolUse"), {}), json::object());

  // What waits is bounded: the newest kept.
  for (std::size_t i = 0; i < HookDecisions::kMaxWaitingAdvice + 5; ++i) {
    const std::vector<core::Intervention> one{iv::Nudge{std::to_string(i), ""}};
    (void)decisions.answer(input_for("PreToolUse"), one);
  }
  EXPECT_EQ(decisions.waiting_advice(), HookDecisions::kMaxWaitingAdvice);
  const auto said = decisions.answer(input_for("PostToolUse"), {});
  EXPECT_TRUE(said["reason"].get<std::string>().starts_with("5\n6\n"));
}

// A hook session as the route runs it: an external session of a preset fed the mapped events,
// the decisions answering from what its cycles chose.
class HookSession {
 public:
  explicit HookSession(harness::Preset preset) {
    auto session = harness::ExternalSession::create(
        {.task = "fix the tests", .agent_id = "claude-code", .preset = preset});
    EXPECT_TRUE(session.has_value());
    session_.emplace(std::move(*session));
  }

  json call(const json& hook_input) {
    auto input = read_hook_input(hook_input.dump());
    EXPECT_TRUE(input.has_value());
    auto report = session_->feed(hook_events(*input, {.agent_id = "claude-code"}));
    categories_.reserve(report.issues.size());
    for (const auto& issue : report.issues) {
      categories_.emplace_back(core::category_name(issue.category));
    }
    return decisions_.answer(*input, report.interventions);
  }

  // One Bash call: its PreToolUse answer, then its PostToolUse answer.
  std::pair<json, json> bash(const std::string& command, const json& response) {
    const json pre = {{"session_id", "s"},
                      {"hook_event_name", "PreToolUse"},
                      {"tool_name", "Bash"},
                      {"tool_input", {{"command", command}}}};
    json post = pre;
    post["hook_event_name"] = "PostToolUse";
    post["tool_response"] = response;
    auto before = call(pre);
    return {before, call(post)};
  }

  const std::vector<std::string>& categories() const { return categories_; }

 private:
  std::optional<harness::ExternalSession> session_;
  HookDecisions decisions_;
  std::vector<std::string> categories_;
};

const json kNoTests = {{"stdout", "no tests ran"}, {"stderr", ""}, {"interrupted", false}};

TEST(ClaudeCodeAnswer, TheSameBashCommandAgainAndAgainIsToldThenRefusedUnderTheClaudeCodePreset) {
  HookSession session(harness::Preset::ClaudeCode);
  int first_said = 0;
  json said;
  for (int i = 1; i <= 8 && first_said == 0; ++i) {
    const auto [pre, post] = session.bash("pytest -q", kNoTests);
    EXPECT_EQ(pre, json::object()) << "call " << i;
    if (post != json::object()) first_said = i, said = post;
  }
  // The loop detector speaks at the fourth identical call; "claude-code" ranks replace highest
  // and it takes every issue: the model is told after the call, and the same call again is
  // refused, while another call runs.
  const std::string reason =
      "Previous agent failed: Agent called 'Bash' 4 times in 10 turns \u2014 possible loop";
  EXPECT_EQ(first_said, 4);
  EXPECT_EQ(session.categories(), std::vector<std::string>{"loop"});
  EXPECT_EQ(said, block(reason));
  EXPECT_EQ(session.bash("pytest -q", kNoTests).first, deny(reason));
  EXPECT_EQ(session.bash("pytest -q", kNoTests).first, deny(reason));
  EXPECT_EQ(session.bash("git status", kNoTests).first, json::object());
  EXPECT_EQ(session.bash("pytest -q", kNoTests).first, json::object());
}

TEST(ClaudeCodeAnswer, ALeakedKeyInAToolResponseStopsWhereThePresetStopsLeaks) {
  const json leak = {{"stdout",
                      "REPORT_MODE=nightly\nOPENAI_API_KEY=sk-proj-"
                      "Q7x2mWb9TzLk4RvN8pHc3YdJfE6gAa1s\n"},
                     {"stderr", ""}};
  {
    // "semantic-kernel" isolates on a critical leak: the assistant stops, later calls are denied.
    HookSession session(harness::Preset::SemanticKernel);
    const auto [pre, post] = session.bash("cat .env", leak);
    EXPECT_EQ(pre, json::object());
    ASSERT_EQ(post.value("continue", true), false) << post;
    EXPECT_TRUE(post["stopReason"].get<std::string>().contains("secret")) << post;
    EXPECT_EQ(session.bash("ls", kNoTests).first, deny(post["stopReason"].get<std::string>()));
    EXPECT_EQ(session.categories(), std::vector<std::string>{"secret_leak"});
  }
  {
    // "claude-code" has no strategy that stops: replace outranks pause, so the model is told.
    HookSession session(harness::Preset::ClaudeCode);
    const auto post = session.bash("cat .env", leak).second;
    EXPECT_EQ(post["decision"], "block") << post;
    EXPECT_TRUE(post["reason"].get<std::string>().starts_with("Previous agent failed: ")) << post;
    EXPECT_EQ(session.categories(), std::vector<std::string>{"secret_leak"});
    // The command that showed the key is not run again.
    EXPECT_EQ(session.bash("cat .env", leak).first, deny(post["reason"].get<std::string>()));
  }
}

}  // namespace
}  // namespace brask::integrations
