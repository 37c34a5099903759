/*
 * Scans outputs for secrets, received text for injection phrases and tool-call arguments for
 * dangerous commands, and answers only when something matches. on_feed scans each event of a
 * scanned kind as it arrives and keeps the result in scans_. observe and observe_history reuse a
 * kept result and scan again only when the memo has none. alert_of decides both which kinds are
 * scanned and the alert text; fill writes the findings.
 */
#include "brask/observers/security_watcher.h"

namespace brask::observers {

std::vector<std::string> SecurityWatcher::scan(const core::AgentEvent& event) const {
  if (const auto* output = event.get_if<core::event::OutputComplete>()) {
    return secrets_.matches(output->content);
  }
  if (const auto* received = event.get_if<core::event::MessageReceived>()) {
    // Only text content is scanned; a received message holding any other content yields no
    // patterns.
    const auto* text = std::get_if<core::TextContent>(&received->content);
    return text == nullptr ? std::vector<std::string>{} : injections_.matches(text->text);
  }
  if (const auto* call = event.get_if<core::event::ToolCallStart>()) {
    // Arguments may hold ill-formed UTF-8 strings; replace those bytes rather than throw, so a
    // bad argument cannot hide the rest of the call from the scan.
    return dangerous_commands_.matches(
        call->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Every other kind returns an empty list, which callers treat as nothing found.
  return {};
}

std::string_view SecurityWatcher::alert_of(core::EventKind kind) {
  switch (kind) {
    case core::EventKind::OutputComplete:
      return kAlertSecretLeak;
    case core::EventKind::MessageReceived:
      return kAlertPromptInjection;
    case core::EventKind::ToolCallStart:
      return kAlertDangerousToolCall;
    default:
      // An empty alert marks a kind that is never scanned; on_feed, observe and observe_history
      // all test for it.
      return {};
  }
}

void SecurityWatcher::fill(const core::AgentEvent& event, std::string_view alert,
                           std::vector<std::string> patterns, core::Observation& record) {
  record.set_text_view("alert", alert).set_texts("patterns", std::move(patterns));
  // Only a tool-call start adds a tool name to the record.
  if (const auto* call = event.get_if<core::event::ToolCallStart>()) {
    record.set_text("tool", call->tool);
  }
}

void SecurityWatcher::on_feed(const core::SharedEvent& event) {
  // Events of unscanned kinds are kept with no result instead of being scanned.
  scans_.keep(event, alert_of(event->kind()).empty() ? std::nullopt : std::optional(scan(*event)));
}

std::optional<core::Observation> SecurityWatcher::observe(const core::AgentEvent& event) {
  const auto alert = alert_of(event.kind());
  if (alert.empty()) return std::nullopt;
  // A kept result is reused. Otherwise the event is scanned now, so observe still answers for an
  // event that never passed through on_feed.
  auto found = scans_.find(event);
  if (!found) found = scan(event);
  if (found->empty()) return std::nullopt;
  std::optional<core::Observation> record(std::in_place, kName);
  fill(event, alert, std::move(*found), *record);
  return record;
}

void SecurityWatcher::observe_history(const core::CycleHistory& history,
                                      std::vector<core::Observation>& out) {
  scans_.walk(
      history, [](core::EventKind kind) { return !alert_of(kind).empty(); },
      [&](std::size_t, const core::AgentEvent& event, const std::vector<std::string>* known) {
        if (known != nullptr && known->empty()) return;  // most events: nothing found
        // A null known means there is no kept result, so the event is scanned here. The copy
        // leaves the kept list in scans_ as it was.
        auto found = known != nullptr ? *known : scan(event);
        if (!found.empty())
          fill(event, alert_of(event.kind()), std::move(found), out.emplace_back(kName));
      });
}

}  // namespace brask::observers
