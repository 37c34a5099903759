/*
 * Puts a tool call on the approval board, waits for the person's verdict and turns it into a hook
 * answer that is also written to the session's intervention log. `hold_call` builds an `Approval`
 * from the call (its readable arguments, its "Tool:argument" subject and the reason it is held).
 * If the board refuses it, the call settles at once with Ask. Otherwise it awaits `board.wait` and
 * maps the verdict through `settled_answer`. In both cases the decision then goes to the session's
 * record through `record_decision`.
 */
#include "brask/server/approvals/held_calls.h"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/core/unicode.h"
#include "brask/harness/session_logs.h"
#include "brask/server/approvals/patterns.h"

namespace brask::server::approvals {
namespace texts {
inline constexpr std::string_view kHeldForPattern = "this call matches the approval pattern \"{}\"";
inline constexpr std::string_view kApproved = "approved from the dashboard";
inline constexpr std::string_view kDenied = "denied from the dashboard";
inline constexpr std::string_view kWithReason = "{}: {}";
inline constexpr std::string_view kTimedOut =
    "{} (nobody answered on the dashboard within {} s: the person at the terminal decides)";
inline constexpr std::string_view kShutdown = "{} (the dashboard server is stopping)";
inline constexpr std::string_view kDropped = "{} (its session was deleted from the dashboard)";
inline constexpr std::string_view kBoardFull =
    "{} (more than {} calls wait for approval on the dashboard: the person at the terminal "
    "decides)";
inline constexpr std::string_view kLogHeld = "Tool call held for approval";
inline constexpr std::string_view kLogSettled = "Held tool call settled";
inline constexpr std::string_view kLogNotHeld = "Tool call not held for approval";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using integrations::Reply;

// The call's input as a person reads it, cut as texts of hook inputs are.
std::string arguments_text(const nlohmann::json& input) {
  // A string input is shown as it is; any other JSON is pretty-printed with a two-space indent,
  // and invalid UTF-8 is replaced rather than thrown on.
  const auto text = input.is_string()
                        ? input.get<std::string>()
                        : input.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The text is cut to at most `kMaxHookTextBytes` by `core::utf8_prefix_bytes`, so long inputs
  // stay within the limit hook texts keep.
  return std::string(core::utf8_prefix_bytes(text, integrations::kMaxHookTextBytes));
}

// Approved maps to Allow and Denied to Deny. TimedOut, Shutdown and Dropped map to Ask, with
// `held_for` extended by why nobody answered.
integrations::HookAnswer settled_answer(const Outcome& outcome, const std::string& held_for,
                                        std::chrono::milliseconds timeout) {
  // The person's reason, when given, follows the plain text: "denied from the dashboard" with
  // reason "too risky" gives "denied from the dashboard: too risky".
  const auto said = [&outcome](std::string_view plain) {
    return outcome.reason.empty()
               ? std::string(plain)
               : fmt::format(fmt::runtime(texts::kWithReason), plain, outcome.reason);
  };
  switch (outcome.verdict) {
    case Verdict::Approved:
      return {Reply::Allow, said(texts::kApproved)};
    case Verdict::Denied:
      return {Reply::Deny, said(texts::kDenied)};
    case Verdict::TimedOut:
      return {Reply::Ask, fmt::format(fmt::runtime(texts::kTimedOut), held_for,
                                      std::chrono::duration<double>(timeout).count())};
    case Verdict::Shutdown:
      return {Reply::Ask, fmt::format(fmt::runtime(texts::kShutdown), held_for)};
    case Verdict::Dropped:
      return {Reply::Ask, fmt::format(fmt::runtime(texts::kDropped), held_for)};
  }
  // Reached only for a verdict outside the listed values: Ask with the plain held reason.
  return {Reply::Ask, held_for};
}

// Adds a decision to session `id`'s record, if it is still there.
asio::awaitable<void> record_decision(const session::SessionStore& store, std::string id,
                                      harness::HookDecision decision) {
  // The log pointer is copied out so that the decision is written after the shared lock on the
  // sessions is released.
  std::shared_ptr<harness::InterventionLog> log;
  {
    auto sessions = co_await store->lock_shared();
    const auto found = sessions->find(id);
    // A session deleted meanwhile leaves `log` null, and the decision is then not recorded
    // anywhere.
    if (found != sessions->end()) log = found->second.interventions;
  }
  if (log) log->add_decision(std::move(decision));
}

}  // namespace

std::string held_for_pattern(std::string_view pattern) {
  return fmt::format(fmt::runtime(texts::kHeldForPattern), pattern);
}

asio::awaitable<Settled> hold_call(const session::SessionStore& store, ApprovalBoard& board,
                                   HeldCall call) {
  const auto log = core::logger(core::kLogSessionManager);
  // These defaults (Ask with the held reason, decided by the harness, empty id) are what a refused
  // hold returns, apart from the reason rewritten below.
  Settled settled{{Reply::Ask, call.held_for}, std::string(harness::kDecidedByHarness), {}};
  Approval approval;
  approval.session_id = call.session_id;
  approval.tool_name = call.tool_name;
  approval.arguments = arguments_text(call.tool_input);
  approval.subject = call_subject(call.tool_name, call.tool_input);
  approval.reason = call.held_for;
  auto ticket = board.hold(std::move(approval));
  if (!ticket) {
    // A refusal other than Full or Closed keeps the plain held reason.
    if (ticket.error() == HoldRefusal::Full) {
      settled.answer.reason =
          fmt::format(fmt::runtime(texts::kBoardFull), call.held_for, kMaxPending);
    } else if (ticket.error() == HoldRefusal::Closed) {
      settled.answer.reason = fmt::format(fmt::runtime(texts::kShutdown), call.held_for);
    }
    log->warn("{} session_id={} tool_name={} reason={}", texts::kLogNotHeld,
              core::log_value(call.session_id), core::log_value(call.tool_name),
              core::log_value(settled.answer.reason));
  } else {
    // The approval id exists only once the board has taken the call, so `id` stays empty on
    // refusal.
    settled.id = (*ticket)->approval.id;
    log->info("{} session_id={} tool_name={} approval_id={}", texts::kLogHeld,
              core::log_value(call.session_id), core::log_value(call.tool_name), settled.id);
    auto waiting = board.wait(*ticket);  // named: no temporary lives across the co_await
    const auto outcome = co_await std::move(waiting);
    // The board's configured timeout is read after the wait, only to word a TimedOut answer.
    settled.answer = settled_answer(outcome, call.held_for, board.settings().timeout);
    settled.decided_by = std::string(decided_by(outcome.verdict));
    log->info("{} session_id={} approval_id={} decision={} decided_by={}", texts::kLogSettled,
              core::log_value(call.session_id), settled.id,
              integrations::decision_name(settled.answer.reply), settled.decided_by);
  }
  // Recorded on both paths, refused or settled, using the reply name and reason from
  // `settled.answer`.
  harness::HookDecision decision{call.event_name,
                                 call.tool_name,
                                 std::string(integrations::decision_name(settled.answer.reply)),
                                 settled.answer.reason,
                                 core::utc_now(),
                                 settled.decided_by};
  // Named for the same reason as `waiting`: no temporary lives across the `co_await`.
  auto recording = record_decision(store, call.session_id, std::move(decision));
  co_await std::move(recording);
  co_return settled;
}

}  // namespace brask::server::approvals
