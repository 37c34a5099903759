#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brask/core/contracts.h"
#include "brask/observers/event_memo.h"
#include "brask/observers/patterns.h"

namespace brask::observers {

// Security: secrets in outputs, prompt injection in received text and dangerous commands in tool
// arguments. Keeps no figures; answers only when something matches. Each event is scanned once,
// when it arrives: every cycle shows the whole history again.
class SecurityWatcher final : public core::Observer, public core::FeedListener {
 public:
  static constexpr std::string_view kName = "security";
  static constexpr std::string_view kDimension = "security";
  // The "alert" values of its records.
  static constexpr std::string_view kAlertSecretLeak = "secret_leak";
  static constexpr std::string_view kAlertPromptInjection = "prompt_injection";
  static constexpr std::string_view kAlertDangerousToolCall = "dangerous_tool_call";

  SecurityWatcher() = default;

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;
  void on_feed(const core::SharedEvent& event) override;

 private:
  // The patterns an event holds, in list order; empty for one it does not scan.
  std::vector<std::string> scan(const core::AgentEvent& event) const;
  // The "alert" of the kinds of event it scans; empty for the others.
  static std::string_view alert_of(core::EventKind kind);
  // Writes the findings into the record; `alert` is one of the constants above.
  static void fill(const core::AgentEvent& event, std::string_view alert,
                   std::vector<std::string> patterns, core::Observation& record);

  const CaseInsensitivePatterns& secrets_ = secret_patterns();
  const CaseInsensitivePatterns& injections_ = injection_patterns();
  const CaseInsensitivePatterns& dangerous_commands_ = dangerous_command_patterns();
  EventMemo<std::vector<std::string>> scans_;
};

}  // namespace brask::observers
