#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/error.h"
#include "brask/core/event_json.h"
#include "brask/core/records.h"
#include "brask/harness/budget.h"
#include "brask/harness/cycle_points.h"
#include "brask/harness/pipeline.h"
#include "brask/harness/presets.h"
#include "brask/harness/runtime.h"
#include "brask/harness/session_logs.h"

namespace brask::harness {

struct ExternalSessionOptions {
  std::string task;
  // The supervised agent: named in every issue, and given to events that name no agent.
  std::string agent_id = "agent";
  Preset preset = Preset::Solo;
  // Adds the "signals" observer to the preset's observers, without which no detector hears of
  // anything an agent does.
  bool signals = true;
  // The directory against which file references are checked (the agent's working directory).
  std::string root = ".";
};

// What the cycles that one feed triggered found (every issue) and chose (the interventions, in
// the order the cycles returned them, each with its advice: what was found and what to do, in
// the system's own words; see external_supervision.h).
struct FeedReport {
  std::size_t accepted = 0;
  std::vector<core::Intervention> interventions;
  std::vector<std::string> advice;  // one per intervention
  std::vector<core::DetectedIssue> issues;

  void add(core::Intervention intervention, std::string text) {
    interventions.push_back(std::move(intervention));
    advice.push_back(std::move(text));
  }
};

// The interventions of a report in their JSON form, each with its advice as the member
// "advice" (for the caller that hands them to the agent).
std::vector<nlohmann::json> advised_interventions(const FeedReport& report);

// The registry of a session fed from outside: the preset's plugins, the signals observer when
// asked for, the hallucination detector (if the preset has one) checking under `root`, and the
// detectors every such session runs (kExternalDetectors).
PluginRegistry build_external_registry(Preset preset, bool signals, const std::string& root);

// A session whose agent runs elsewhere and reports its own events (from Python, over HTTP). It
// owns a pipeline, takes the agent's events and runs the cycles inline, at the same points as a
// session of the built-in agent: after every third counted event and every tool call's end.
// Interventions are advice handed back to the caller; nothing waits on the agent.
//
// What the cycles find (every issue) and what the session hands back (the interventions of every
// cycle but the final one) go to the session's logs: its record's, or logs of its own, kept up
// to their caps. The session keeps no other copy. Used by one caller at a time.
class ExternalSession {
 public:
  // A session with the registry above. Fails when `root` is not a directory this process may read;
  // the root is made absolute here, so a later change of working directory does not move it.
  [[nodiscard]] static core::Result<ExternalSession> create(ExternalSessionOptions options);
  // The pipeline such a session runs, for callers that attach more to it (a broadcaster, a
  // recorder) before making the session with the constructor below. Fails as `create` does.
  [[nodiscard]] static core::Result<Pipeline> make_pipeline(const ExternalSessionOptions& options);

  // A session around a pipeline the caller built (with a broadcaster, say), writing to `logs`.
  // Feeds the pipeline a `started` event for the agent and task, as the runtime does for the
  // built-in agent.
  ExternalSession(Pipeline pipeline, std::string agent_id, std::string task, SessionLogs logs = {});

  // Also runs a cycle whenever a tool call starts, for a caller that decides on each call before
  // it runs (a guardrail): a call whose arguments carry a key is answered before it runs.
  void cycle_when_tool_calls_start() { cycle_on_tool_start_ = true; }
  // For a caller that refuses a loop's next call itself (the coding-assistant hooks): no stop is
  // added for a loop that goes on.
  void refuse_loops_itself() { refuses_loops_ = true; }

  // Counts every model call against `budget`: the call that reaches a limit makes a stop, handed
  // back with the feed's interventions and kept in the logs as one no cycle chose.
  void spend_within(std::shared_ptr<SessionBudget> budget) { budget_ = std::move(budget); }
  // The budget's stop in force, if any.
  std::optional<core::Intervention> budget_stop() const {
    return budget_ ? budget_->in_force() : std::nullopt;
  }
  // The session was resumed: a budget's stop is lifted.
  void resumed() {
    if (budget_) budget_->resume();
  }

  // Whether `event` is the supervised agent's own end (its `completed` or `failed`): helpers it
  // works with may finish before it.
  bool ends_session(const core::AgentEvent& event) const;

  // Feeds the events in order, running the cycles they make due. A closed session takes nothing.
  FeedReport feed(std::vector<core::AgentEvent> events);
  // Reads one event or an array of them (see `core::events_from_json`) and feeds them; with one
  // bad event, none is fed.
  [[nodiscard]] std::expected<FeedReport, core::EventReadError> feed_json(
      const nlohmann::json& events);

  // Runs the final cycle (what it finds joins the issues; its interventions, with no agent left
  // to take them, are dropped) and closes the session. Later calls find nothing.
  FeedReport close();
  bool closed() const { return closed_; }
  // What the agent said of its end: its last `completed` (true) or `failed` (false) event.
  std::optional<bool> reported_outcome() const { return succeeded_; }

  const std::string& agent_id() const { return agent_id_; }
  const std::string& task() const { return task_; }
  const SessionLogs& logs() const { return logs_; }
  // Copies of what the logs keep, oldest first.
  std::vector<core::DetectedIssue> issues() const { return logs_.issues->snapshot(); }
  std::vector<core::Intervention> interventions() const;
  std::uint32_t events_counted() const { return cycle_points_.counted(); }

  // The counts so far. Success is the agent's own word: its last `completed` or `failed` event;
  // a session that reported neither has not succeeded.
  HarnessResult result() const;
  const Pipeline& pipeline() const { return pipeline_; }
  // Whether the events fed from here on are broadcast (see Pipeline::set_broadcasting).
  void set_broadcasting(bool on) { pipeline_.set_broadcasting(on); }

 private:
  void run_cycle(FeedReport& report, bool deliver);

  Pipeline pipeline_;
  std::string agent_id_;
  std::string task_;
  CyclePoints cycle_points_;
  bool cycle_on_tool_start_ = false;
  bool refuses_loops_ = false;
  SessionLogs logs_;
  std::shared_ptr<SessionBudget> budget_;
  std::optional<bool> succeeded_;
  bool closed_ = false;
};

}  // namespace brask::harness
