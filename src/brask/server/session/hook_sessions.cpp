#include "brask/server/session/hook_sessions.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "brask/core/log.h"
#include "brask/server/approvals/held_calls.h"
#include "brask/server/approvals/patterns.h"

namespace brask::server::session {
namespace texts {
inline constexpr std::string_view kLogCwdNotHere =
    "Hook session's cwd is not a directory here; file references are checked under the server's "
    "working directory";
inline constexpr std::string_view kLogEndedSession =
    "Hook call for a session that has ended: not fed, answered with nothing";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using Answer = std::expected<integrations::HookAnswer, FeedError>;

bool is_directory_here(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

ExternalSpec spec_for(const integrations::HookInput& input) {
  ExternalSpec spec;
  spec.id = input.session_id;
  spec.task = integrations::hook_session_task(input);
  spec.agent_type = kClaudeCode;
  spec.preset = kClaudeCode;
  spec.agent_id = kClaudeCode;
  spec.decides_tool_calls = true;
  if (is_directory_here(input.cwd)) {
    spec.root = input.cwd;
  } else if (!input.cwd.empty()) {
    core::logger(core::kLogSessionManager)
        ->warn("{} session_id={} cwd={}", texts::kLogCwdNotHere, core::log_value(input.session_id),
               core::log_value(input.cwd));
  }
  return spec;
}

}  // namespace

asio::awaitable<Answer> answer_claude_code_hook(const SessionStore& store, Runner& runs,
                                                integrations::HookInput input,
                                                integrations::TaintedCalls tainted_calls,
                                                const harness::BudgetPolicy* budgets,
                                                approvals::ApprovalBoard* approvals) {
  bool exists = false;
  bool idle_ended = false;
  {
    auto sessions = co_await store->lock_shared();
    const auto found = sessions->find(input.session_id);
    exists = found != sessions->end();
    idle_ended =
        exists && found->second.external && found->second.status == SessionStatus::Cancelled;
  }
  if (!exists) {
    // The call on its own line: its by-value argument must not live across the co_await (g++ 12).
    auto spec = spec_for(input);
    if (budgets) spec.budget = budgets->budget_for();
    auto ensuring = ensure_external_session(store, runs, std::move(spec));
    const auto id = co_await std::move(ensuring);
    if (!id) co_return std::unexpected(id.error());
  } else if (idle_ended && input.event != integrations::HookEvent::SessionEnd) {
    // The assistant is back after the server ended its session for idleness: supervise it again.
    auto reopening = reopen_idle_session(store, runs, spec_for(input));  // named, as above
    const auto reopened = co_await std::move(reopening);
    if (!reopened) co_return std::unexpected(reopened.error());
  }

  integrations::HookEventOptions options;
  options.agent_id = kClaudeCode;
  options.opens_session = !exists;
  if (exists && input.event == integrations::HookEvent::UserPromptSubmit) {
    // A session opened by another event (SessionStart, say) takes its first prompt as its task:
    // that is what a person recognises it by. Decided under the store's lock, so only one
    // prompt takes it.
    auto sessions = co_await store->lock();
    const auto found = sessions->find(input.session_id);
    if (found != sessions->end() && found->second.external &&
        found->second.status == SessionStatus::Running &&
        integrations::awaits_prompt_task(found->second.task)) {
      found->second.task = input.prompt;
      options.takes_task = true;
      sessions->keep(found->second);
    }
  }
  integrations::HookAnswer answer;
  // Why the call waits for a person, when it does.
  std::optional<std::string> held_for;
  // Decided in the feed's own turn, so that the session's holdings change with its events.
  const AfterFeed decide = [&input, &answer, &held_for, tainted_calls, approvals](
                               ExternalRun& run, const FeedAnswer& fed) {
    // A budget stop made by an earlier feed (token usage reported through the events route)
    // holds here too, once, as if this call's cycles had chosen it.
    auto chosen = fed.report.interventions;
    auto advice = fed.report.advice;
    if (auto stop = run.session.budget_stop();
        stop && !run.hook.held_stop() && std::ranges::find(chosen, *stop) == chosen.end()) {
      advice.insert(advice.begin(), integrations::intervention_message(*stop));
      chosen.insert(chosen.begin(), std::move(*stop));
    }
    answer = run.hook.answer(input, chosen, advice, fed.report.issues, tainted_calls);
    if (approvals && approvals->holds() && input.event == integrations::HookEvent::PreToolUse) {
      if (answer.reply == integrations::Reply::Ask) {
        held_for = answer.reason;
      } else if (answer.reply == integrations::Reply::Nothing) {
        if (const auto pattern = approvals::matching_pattern(approvals->settings().patterns,
                                                             input.tool_name, input.tool_input)) {
          held_for = approvals::held_for_pattern(*pattern);
        }
      }
      // Recorded once settled, with who settled it.
      if (held_for) return;
    }
    if (answer.reply == integrations::Reply::Nothing) return;
    run.interventions->add_decision(harness::HookDecision{
        input.event_name, input.tool_name, std::string(integrations::decision_name(answer.reply)),
        answer.reason, core::utc_now()});
  };
  // Fed even when empty: a pause or resume sent from the dashboard comes back with it.
  auto feeding = feed_external_events(store, input.session_id,
                                      integrations::hook_events(input, options), decide);
  const auto fed = co_await std::move(feeding);
  if (!fed && fed.error().refusal == FeedRefusal::Ended) {
    core::logger(core::kLogSessionManager)
        ->info("{} session_id={} hook_event_name={}", texts::kLogEndedSession,
               core::log_value(input.session_id), core::log_value(input.event_name));
    co_return integrations::HookAnswer{};
  }
  if (!fed) co_return std::unexpected(fed.error());
  if (!held_for) co_return answer;
  // Held: the request waits on the board, suspended, holding no thread.
  approvals::HeldCall call{input.session_id, input.event_name, input.tool_name, input.tool_input,
                           *held_for};
  auto holding = approvals::hold_call(store, *approvals, std::move(call));
  const auto settled = co_await std::move(holding);
  co_return settled.answer;
}

}  // namespace brask::server::session
