#include "brask/observers/security_watcher.h"

namespace brask::observers {

std::vector<std::string> SecurityWatcher::scan(const core::AgentEvent& event) const {
  if (const auto* output = event.get_if<core::event::OutputComplete>()) {
    return secrets_.matches(output->content);
  }
  if (const auto* received = event.get_if<core::event::MessageReceived>()) {
    const auto* text = std::get_if<core::TextContent>(&received->content);
    return text == nullptr ? std::vector<std::string>{} : injections_.matches(text->text);
  }
  if (const auto* call = event.get_if<core::event::ToolCallStart>()) {
    // Arguments may hold ill-formed UTF-8 strings; replace those bytes rather than throw, so a
    // bad argument cannot hide the rest of the call from the scan.
    return dangerous_commands_.matches(
        call->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return {};
}

void SecurityWatcher::on_feed(const core::SharedEvent& event) {
  const auto kind = event->kind();
  if (kind == core::EventKind::OutputComplete || kind == core::EventKind::MessageReceived ||
      kind == core::EventKind::ToolCallStart) {
    scans_.keep(event, scan(*event));
  }
}

std::optional<core::Observation> SecurityWatcher::observe(const core::AgentEvent& event) {
  std::string_view alert;
  switch (event.kind()) {
    case core::EventKind::OutputComplete:
      alert = kAlertSecretLeak;
      break;
    case core::EventKind::MessageReceived:
      alert = kAlertPromptInjection;
      break;
    case core::EventKind::ToolCallStart:
      alert = kAlertDangerousToolCall;
      break;
    default:
      return std::nullopt;
  }
  auto found = scans_.find(event);
  if (!found) found = scan(event);
  if (found->empty()) return std::nullopt;
  std::optional<core::Observation> record(std::in_place, kName);
  record->set_text("alert", std::string(alert)).set_texts("patterns", std::move(*found));
  if (const auto* call = event.get_if<core::event::ToolCallStart>()) {
    record->set_text("tool", call->tool);
  }
  return record;
}

}  // namespace brask::observers
