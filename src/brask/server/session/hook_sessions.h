#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brask/integrations/claude_code_answer.h"
#include "brask/integrations/claude_code_hook.h"
#include "brask/server/session/external.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"

// Coding-assistant hook calls: one external session per hook session, fed the events each call
// stands for and answered in the hook protocol.
namespace brask::server::session {

// What each hook session remembers between calls (a stop in force, advice waiting to be said).
// Process-wide for one server; its mutex is held for one answer, never across a co_await.
class HookDecisionStore {
 public:
  // Hook sessions remembered at once; beyond, the one seen first is let go (it then starts over
  // with nothing held).
  static constexpr std::size_t kMaxSessions = 10'000;

  // The answer to `input` given what its cycles chose. A SessionEnd forgets the session.
  nlohmann::json answer(const integrations::HookInput& input,
                        std::span<const core::Intervention> chosen,
                        std::span<const std::string> advice = {},
                        std::span<const core::DetectedIssue> issues = {},
                        integrations::TaintedCalls tainted_calls = integrations::TaintedCalls::Ask);
  std::size_t size() const;

 private:
  struct Entry {
    integrations::HookDecisions decisions;
    std::uint64_t first_seen = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t seen_ = 0;
};

// What the session's agent and preset are called, and the agent id its events carry.
inline constexpr std::string_view kClaudeCode = "claude-code";

// Answers one hook call: creates the hook session's external session on first sight (agent type
// and preset "claude-code", root the input's cwd when that is a directory here), feeds it the
// events the input stands for and answers from what the cycles chose. A session that has ended
// takes nothing and answers {}: an assistant resumed after its session ended is not held up. One
// that the server ended for idleness starts again (but for a SessionEnd).
// `tainted_calls` says what a risky call gets after injected instructions (claude_code_answer.h).
boost::asio::awaitable<std::expected<nlohmann::json, FeedError>> answer_claude_code_hook(
    const SessionStore& store, Runner& runs, HookDecisionStore& decisions,
    integrations::HookInput input,
    integrations::TaintedCalls tainted_calls = integrations::TaintedCalls::Ask);

}  // namespace brask::server::session
