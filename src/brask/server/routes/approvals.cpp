/*
 * Serves the approval routes: the list of tool calls waiting for a person, a person's answer to
 * one, and the hold that an outside agent's call waits on. Each handler first reads and checks its
 * request, answering 400 with an {"error"} object on the first malformed member. It then works
 * through state.approvals, the board of held calls. When state.cluster is set, list and answer
 * forward the same request to the other servers with cluster::ask_others and merge or pass on
 * their answers. hold checks the session under a shared lock of state.sessions, decides whether
 * the call needs a person, and only then hands it to ap::hold_call, whose settled result becomes
 * the reply.
 */
#include "brask/server/routes/approvals.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/core/time.h"
#include "brask/harness/session_logs.h"
#include "brask/server/approvals/held_calls.h"
#include "brask/server/approvals/patterns.h"
#include "brask/server/cluster/routing.h"
#include "brask/server/http/readers.h"
#include "brask/server/texts.h"

namespace brask::server::routes::approvals {
namespace texts {
inline constexpr std::string_view kNotAnObject = "body: expected a JSON object";
inline constexpr std::string_view kBadDecision =
    "member \"decision\": expected \"approve\" or \"deny\"";
// A runtime format string: its {} is filled with kMaxReasonBytes when the error is built.
inline constexpr std::string_view kBadReason =
    "member \"reason\": expected a string of at most {} bytes";
inline constexpr std::string_view kBadSessionId =
    "member \"session_id\": expected a non-empty string";
inline constexpr std::string_view kBadToolName =
    "member \"tool_name\": expected a non-empty string";
inline constexpr std::string_view kBadEscalated = "member \"escalated\": expected true or false";
inline constexpr std::string_view kNoApproval = "no approval waits with this id";
inline constexpr std::string_view kSettled =
    "this approval was settled already (answered, timed out, or its session deleted)";
// The hold reason used when a call is escalated but the caller sent no reason of its own.
inline constexpr std::string_view kEscalated = "the supervisor sends this call to a person";
inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kDeny = "deny";
// The two decisions hold gives without holding: allow when no reason to hold was found, ask when
// there was one but the board takes no holds.
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kLogAnswered = "Approval answered from the dashboard";
// What an outside agent's call is recorded under in its session's decisions.
inline constexpr std::string_view kApprovalEvent = "approval";
}  // namespace texts

namespace {

namespace asio = boost::asio;
namespace ap = server::approvals;
using nlohmann::json;

// A person's reason is shown to the agent and kept in the record.
constexpr std::size_t kMaxReasonBytes = 4096;

// Every malformed request member is answered through this helper, as {"error": message} with
// status 400.
Response bad(std::string message) {
  return Response::json(json{{"error", std::move(message)}}, 400);
}

// One waiting approval as the list shows it; both times are written as RFC 3339 UTC text.
json approval_json(const ap::Approval& approval) {
  return {{"id", approval.id},
          {"session_id", approval.session_id},
          {"tool_name", approval.tool_name},
          {"arguments", approval.arguments},
          {"subject", approval.subject},
          {"reason", approval.reason},
          {"created_at", core::format_rfc3339_z(approval.created)},
          {"deadline", core::format_rfc3339_z(approval.deadline)}};
}

// The optional "reason" member: nothing when absent or null; an error for anything but a string
// within kMaxReasonBytes.
std::expected<std::string, std::string> read_reason(const json& body) {
  const auto at = body.find("reason");
  // An absent or null reason becomes the empty string, so later code cannot tell it apart from an
  // explicit "".
  if (at == body.end() || at->is_null()) return std::string();
  // The limit counts bytes of the stored string, not characters: 4096 bytes pass, 4097 are
  // refused.
  if (!at->is_string() || at->get_ref<const std::string&>().size() > kMaxReasonBytes) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kBadReason), kMaxReasonBytes));
  }
  return at->get<std::string>();
}

// Returns a pointer into body, valid only while body lives unchanged; a missing, non-string or
// empty member all give nullptr, so callers report them with one error.
const std::string* non_empty_text(const json& body, std::string_view name) {
  const auto at = body.find(name);
  if (at == body.end() || !at->is_string() || at->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return at->get_ptr<const std::string*>();
}

}  // namespace

asio::awaitable<Response> list(const AppState& state, Context& context) {
  const auto query = http::read_query_fields(context.request, {"session"});
  if (!query) co_return query.error();
  std::optional<std::string_view> session;
  // Without ?session= the filter stays std::nullopt when passed to pending.
  if (const auto given = query->find("session"); given != query->end()) session = given->second;
  auto items = json::array();
  for (const auto& approval : state.approvals->pending(session)) {
    items.push_back(approval_json(approval));
  }
  // With other servers, calls wait on the server that drives their session: all are listed.
  if (state.cluster) {
    auto asking = cluster::ask_others(state.cluster, context.request);  // named, not a temporary
    const auto answers = co_await std::move(asking);
    for (const auto& answer : answers) {
      // With exceptions off, a malformed body parses to a discarded value that is not an object,
      // so it is skipped below instead of throwing.
      const auto theirs = json::parse(answer.body, nullptr, false);
      // A server that fails or answers without "approvals" is passed over, so one bad peer does
      // not fail the whole list; remote items follow the local ones in answer order.
      if (answer.status != 200 || !theirs.is_object() || !theirs.contains("approvals")) continue;
      for (const auto& item : theirs["approvals"]) items.push_back(item);
    }
  }
  const auto& settings = state.approvals->settings();
  // Counted after the merge, so remote items are included.
  const auto count = items.size();
  co_return Response::json(
      json{{"approvals", std::move(items)},
           {"count", count},
           {"patterns", settings.patterns},
           {"timeout_seconds", std::chrono::duration<double>(settings.timeout).count()}});
}

asio::awaitable<Response> answer(const AppState& state, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  if (!body->is_object()) co_return bad(std::string(texts::kNotAnObject));
  const auto* decision = non_empty_text(*body, "decision");
  // The match is exact and case-sensitive: "Approve" or "DENY" answer 400.
  if (decision == nullptr || (*decision != texts::kApprove && *decision != texts::kDeny)) {
    co_return bad(std::string(texts::kBadDecision));
  }
  auto reason = read_reason(*body);
  if (!reason) co_return bad(std::move(reason.error()));
  const auto& id = context.params.at("id");
  const bool approve = *decision == texts::kApprove;
  const auto settled = state.approvals->answer(id, approve, *reason);
  if (!settled) {
    // An unknown id answers 404; any other refusal means the approval was already settled and
    // answers 409 without asking other servers.
    const bool unknown = settled.error() == ap::AnswerRefusal::Unknown;
    if (unknown && state.cluster) {
      // Perhaps it waits on another server: the one that holds it answers.
      auto asking = cluster::ask_others(state.cluster, context.request);  // named, as above
      auto answers = co_await std::move(asking);
      for (auto& other : answers) {
        // The first other server that does not answer 404 is taken as the holder, and its reply is
        // returned unchanged, success or error; if all say 404, the local 404 follows.
        if (other.status != 404) co_return std::move(other);
      }
    }
    co_return Response::json(
        json{{"error", unknown ? texts::kNoApproval : texts::kSettled}, {"id", id}},
        unknown ? 404 : 409);
  }
  // Logged only once the answer was accepted here, not when another server answered.
  core::logger(core::kLogServer)
      ->info("{} approval_id={} session_id={} decision={}", texts::kLogAnswered,
             core::log_value(id), core::log_value(settled->session_id), *decision);
  // "reason" is "" when the person gave none.
  co_return Response::json(json{{"id", id},
                                {"decision", *decision},
                                {"reason", *reason},
                                {"session_id", settled->session_id},
                                {"tool_name", settled->tool_name}});
}

asio::awaitable<Response> hold(const AppState& state, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  if (!body->is_object()) co_return bad(std::string(texts::kNotAnObject));
  const auto* session_id = non_empty_text(*body, "session_id");
  if (session_id == nullptr) co_return bad(std::string(texts::kBadSessionId));
  const auto* tool_name = non_empty_text(*body, "tool_name");
  if (tool_name == nullptr) co_return bad(std::string(texts::kBadToolName));
  // escalated is optional and defaults to false; when present it must be a JSON boolean, so 1 or
  // "true" answer 400.
  bool escalated = false;
  if (const auto at = body->find("escalated"); at != body->end()) {
    if (!at->is_boolean()) co_return bad(std::string(texts::kBadEscalated));
    escalated = at->get<bool>();
  }
  auto reason = read_reason(*body);
  if (!reason) co_return bad(std::move(reason.error()));
  // Missing arguments become an empty object; any JSON value given is kept as the tool input that
  // the patterns are matched against below.
  const auto arguments_at = body->find("arguments");
  ap::HeldCall call{*session_id,
                    std::string(texts::kApprovalEvent),
                    *tool_name,
                    arguments_at == body->end() ? json::object() : *arguments_at,
                    {}};

  bool exists = false;
  {
    // The shared lock lives only in this block, so it is released before the possibly long wait in
    // hold_call.
    auto sessions = co_await state.sessions->lock_shared();
    exists = sessions->contains(call.session_id);
  }
  if (!exists) {
    co_return Response::json(
        json{{"error", server::texts::kSessionNotFound}, {"id", call.session_id}}, 404);
  }
  // The pattern is looked up even for an escalated call, but escalation takes precedence.
  const auto pattern =
      ap::matching_pattern(state.approvals->settings().patterns, call.tool_name, call.tool_input);
  // Escalated with reason "" holds for kEscalated; escalated with "risky" holds for "risky"; not
  // escalated with a matching pattern holds for that pattern's text, ignoring any reason;
  // otherwise held_for stays empty.
  if (escalated) {
    call.held_for = reason->empty() ? std::string(texts::kEscalated) : *reason;
  } else if (pattern) {
    call.held_for = ap::held_for_pattern(*pattern);
  }
  // decided_by names the harness here because no person on this board decided.
  if (call.held_for.empty() || !state.approvals->holds()) {
    // Nothing to ask, or nobody on the dashboard to ask: the caller's own person decides.
    co_return Response::json(json{{"held", false},
                                  {"decision", call.held_for.empty() ? texts::kAllow : texts::kAsk},
                                  {"decided_by", harness::kDecidedByHarness},
                                  {"reason", call.held_for}});
  }
  // The awaitable is named before co_await, as in list and answer.
  auto holding = ap::hold_call(state.sessions, *state.approvals, std::move(call));
  const auto settled = co_await std::move(holding);
  // held is true only when hold_call settled with a non-empty id.
  co_return Response::json(json{{"held", !settled.id.empty()},
                                {"id", settled.id},
                                {"decision", integrations::decision_name(settled.answer.reply)},
                                {"decided_by", settled.decided_by},
                                {"reason", settled.answer.reason}});
}

}  // namespace brask::server::routes::approvals
