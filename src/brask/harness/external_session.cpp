/*
 * Supervises an agent that runs elsewhere and reports its own events. The options become a checked
 * absolute root and a registry, the registry becomes a pipeline, and constructing the session
 * feeds it a started event. feed passes each event to the pipeline, checks token usage against an
 * optional budget, and runs a cycle when CyclePoints says one is due or, if asked, when a tool
 * call starts. run_cycle gathers the cycle's issues, pairs each chosen intervention with advice,
 * adds any required loop stop and writes to the logs. close runs a final, undelivered cycle; after
 * it, feed and close return empty reports.
 */
#include "brask/harness/external_session.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "brask/core/records_json.h"

#include "brask/detectors/hallucination.h"
#include "brask/harness/catalogue.h"
#include "brask/harness/external_supervision.h"
#include "brask/harness/factory.h"
#include "brask/observers/signals_watcher.h"

namespace brask::harness {
namespace {

constexpr std::string_view kNoSuchRoot = "root is not a readable directory: {}";
constexpr const char* kAdvice = "advice";

}  // namespace

// Advice is attached only where a non-empty text sits at the same index. A report with fewer
// advice texts than interventions still yields every intervention.
std::vector<nlohmann::json> advised_interventions(const FeedReport& report) {
  std::vector<nlohmann::json> out;
  out.reserve(report.interventions.size());
  for (std::size_t k = 0; k < report.interventions.size(); ++k) {
    auto json = core::intervention_to_json(report.interventions[k]);
    if (k < report.advice.size() && !report.advice[k].empty()) json[kAdvice] = report.advice[k];
    out.push_back(std::move(json));
  }
  return out;
}

// Order: the preset's plugins, then signals, then a hallucination detector built with `root` if
// the preset names one, then the fixed external detectors the preset lacks.
PluginRegistry build_external_registry(Preset preset, bool signals, const std::string& root) {
  auto registry = build_registry_from_preset(preset);
  if (signals) registry.register_observer(make_observer(observers::SignalsWatcher::kName));
  const auto names = detectors(preset);
  if (std::ranges::find(names, detectors::HallucinationDetector::kName) != names.end()) {
    registry.register_detector(std::make_shared<detectors::HallucinationDetector>(root));
  }
  add_external_detectors(registry, preset);
  return registry;
}

// absolute() resolves against the current working directory. A resolution error, a non-directory
// or a failed access check all give the same error, which names the root as the caller wrote it.
core::Result<Pipeline> ExternalSession::make_pipeline(const ExternalSessionOptions& options) {
  std::error_code error;
  const auto root = std::filesystem::absolute(options.root, error);
  // One answer for a root that is missing and one the process may not read: file references are
  // checked under it, and nothing beyond what the process may read is to be told.
  if (error || !std::filesystem::is_directory(root, error) ||
      ::access(root.c_str(), R_OK | X_OK) != 0) {
    return std::unexpected(core::BraskError::configuration(fmt::format(kNoSuchRoot, options.root)));
  }
  auto registry = std::make_shared<const PluginRegistry>(
      build_external_registry(options.preset, options.signals, root.string()));
  return Pipeline(std::move(registry), false);
}

core::Result<ExternalSession> ExternalSession::create(ExternalSessionOptions options) {
  auto pipeline = make_pipeline(options);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  return ExternalSession(std::move(*pipeline), std::move(options.agent_id),
                         std::move(options.task));
}

ExternalSession::ExternalSession(Pipeline pipeline, std::string agent_id, std::string task,
                                 SessionLogs logs)
    : pipeline_(std::move(pipeline)),
      agent_id_(std::move(agent_id)),
      task_(std::move(task)),
      logs_(std::move(logs)) {
  // This started event goes through the pipeline directly, not feed, so CyclePoints does not count
  // it and the every-third count starts with the caller's first event.
  pipeline_.feed(core::AgentEvent(core::event::Started{agent_id_, task_, core::utc_now()}));
}

bool ExternalSession::ends_session(const core::AgentEvent& event) const {
  const auto kind = event.kind();
  return (kind == core::EventKind::Completed || kind == core::EventKind::Failed) &&
         *event.agent_id() == agent_id_;
}

// Example: kinds message, tool start, tool end, message, message, message count 1 to 6. Cycles run
// after the tool end (count 3, also a multiple of 3) and after count 6; with tool-start cycling
// on, one also runs after count 2.
FeedReport ExternalSession::feed(std::vector<core::AgentEvent> events) {
  FeedReport report;
  if (closed_) return report;
  for (auto& next : events) {
    const auto kind = next.kind();
    // Each end event of the supervised agent overwrites succeeded_, so the last one decides.
    if (ends_session(next)) succeeded_ = kind == core::EventKind::Completed;
    std::optional<core::Intervention> over_budget;
    if (budget_) {
      if (const auto* usage = next.get_if<core::event::TokenUsage>()) {
        over_budget = budget_->count(*usage);
      }
    }
    // A budget stop is pushed after the event is fed but before this event's cycle, so it precedes
    // that cycle's interventions in the report.
    pipeline_.feed(std::make_shared<const core::AgentEvent>(std::move(next)));
    if (over_budget) {
      logs_.interventions->add_budget_stop(*over_budget);
      // std::get throws unless the budget's intervention holds a CircuitBreak.
      auto said = std::get<core::intervention::CircuitBreak>(*over_budget).reason;
      report.add(std::move(*over_budget), std::move(said));
    }
    ++report.accepted;
    // Called for every event, even when a tool start already triggers a cycle, so the count is the
    // same whether or not tool-start cycling is on.
    const bool due = cycle_points_.count(kind);
    if (due || (cycle_on_tool_start_ && kind == core::EventKind::ToolCallStart)) {
      run_cycle(report, true);
    }
  }
  return report;
}

std::expected<FeedReport, core::EventReadError> ExternalSession::feed_json(
    const nlohmann::json& events) {
  core::EventReadOptions options;
  options.default_agent_id = agent_id_;
  auto read = core::events_from_json(events, options);
  // A read failure rejects the whole input, so no event is fed and no counter moves.
  if (!read) return std::unexpected(std::move(read.error()));
  return feed(std::move(*read));
}

FeedReport ExternalSession::close() {
  FeedReport report;
  if (closed_) return report;
  run_cycle(report, false);
  closed_ = true;
  return report;
}

std::vector<core::Intervention> ExternalSession::interventions() const {
  auto kept = logs_.interventions->interventions();
  std::vector<core::Intervention> out;
  out.reserve(kept.items.size());
  for (auto& chosen : kept.items) out.push_back(std::move(chosen.intervention));
  return out;
}

// A session that never reported completed or failed counts as not succeeded.
HarnessResult ExternalSession::result() const {
  const auto stats = pipeline_.stats();
  return {agent_id_, stats.cycles, stats.detections, stats.interventions,
          succeeded_.value_or(false)};
}

void ExternalSession::run_cycle(FeedReport& report, bool deliver) {
  // The report may already hold earlier cycles' interventions and this event's budget stop, which
  // add_budget_stop already logged. Only what is added from here on goes to on_interventions.
  const auto first_handed = report.interventions.size();
  auto chosen = pipeline_.cycle(agent_id_);
  const auto& cycle = *pipeline_.last_cycle();
  if (!cycle.issues.empty()) logs_.issues->on_issues(cycle.issues);
  report.issues.insert(report.issues.end(), cycle.issues.begin(), cycle.issues.end());
  if (!deliver) return;
  // chosen[k] pairs with decided_issues[k], an index into issues; choices past that list get empty
  // advice.
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    auto advice = k < cycle.decided_issues.size()
                      ? finding_advice(cycle.issues[cycle.decided_issues[k]])
                      : std::string();
    report.add(std::move(chosen[k]), std::move(advice));
  }
  // A loop that goes on is refused whatever the preset chose; recorded as the cycle's choice.
  if (!refuses_loops_) {
    for (const auto& issue : cycle.issues) {
      if (auto stop = required_stop(issue)) report.add(std::move(*stop), finding_advice(issue));
    }
  }
  const auto handed = std::span(report.interventions).subspan(first_handed);
  // cycles().size() already includes the cycle just run.
  if (!handed.empty()) logs_.interventions->on_interventions(pipeline_.cycles().size(), handed);
}

}  // namespace brask::harness
