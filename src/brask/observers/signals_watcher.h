#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "brask/core/contracts.h"
#include "brask/observers/signals/agent_outputs.h"
#include "brask/observers/signals/alert_bands.h"
#include "brask/observers/signals/file_reads.h"
#include "brask/observers/signals/loops.h"
#include "brask/observers/signals/pending_records.h"
#include "brask/observers/signals/secret_scan.h"
#include "brask/observers/signals/untested_code.h"
#include "brask/observers/signals/waits.h"

namespace brask::observers {

// Turns an agent's own events into the observation members the detectors read, so that they
// fire on a real agent's misbehaviour and stay silent on healthy work. Every record has the
// "dimension" "signals" and one or more of:
//
//   "tool_name"       a call, or a cycle of two or three calls, repeated with the same arguments
//                     and results 4 times (status polls: 12; file reads alone are stale reads),
//                     named "Bash `pytest -x`" or "Read a.py → Bash `pytest`": 4 records -> loop
//   "loop_goes_on", "loop_repeats"   a call that starts another round of a loop reported
//                     already (tell once, then refuse: see signals/loops.h)          -> loop
//   "file_path"       a re-read of a file whose content the agent already holds -> stale_context
//   "context_pressure" the agent's context share, when it climbs above 0.85 or 0.95 ->
//   stale_context "file_reference"  the path of a failed read, checked against the session's root
//   -> hallucination "secret_kind", "secret_preview", "secret_where"   a credential in an output, a
//   message, a tool
//                     result or a call's arguments (signals/secret_scan.h), its kind and first
//                     four characters only; also a call about to send or write a credential
//                     seen earlier, and a call that printed one being run again     -> secret_leak
//   "injection_kind", "injection_excerpt", "injection_source"   instructions aimed at the agent
//                     in what it read: tool results and messages from anyone but the user
//                     (signals/injection_scan.h)                                -> prompt_injection
//   "tool": "write"   code changed and not tested when the agent ends its work  -> accuracy_risk
//   "cost_per_turn"   the cost of each of the last 6 model calls, after each call, priced per
//                     model (signals/model_prices.cpp)               -> cost_anomaly, runaway_cost
//   "resource", "usage_pct"   a resource usage a tool reported (0 to 100), when it climbs above
//                     its limit (disk 80, others 90) or above 95               ->
//                     resource_exhaustion
//   "waiting_agent", "waiting_for", "wait_duration_secs"   two agents waiting on each other, once
//                     one has waited 60 seconds (by the events' times)                -> deadlock
//   "agent_output"    every agent's latest answer, when an answer changes and at least 3 agents
//                     have answered                                           -> variety_collapse
//
// Nothing is reported twice: each finding's records are shown once, in the cycle after the
// event that completed it (see signals/pending_records.h). Goal drift, conversation stalls,
// model mismatch, output quality and compliance gaps get nothing: their rules compare the
// first 50 bytes of two texts, measure silence against the wall clock at cycle time, match
// model names by substring ("mini" is in "gemini") or need figures no event carries.
//
// The thresholds above are the detectors' standard settings. The watcher learns each event
// through `on_feed` (the pipeline calls it) and answers `observe` only with waiting records. It
// keeps the state of one session, so the registry that holds it serves one pipeline (as every
// registry the factory builds does).
class SignalsWatcher final : public core::Observer, public core::FeedListener {
 public:
  static constexpr std::string_view kName = "signals";
  static constexpr std::string_view kDimension = "signals";

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;
  void on_feed(const core::SharedEvent& event) override;

 private:
  void take_in(const core::AgentEvent& event);
  void tool_call_ended(const core::event::ToolCallEnd& end);
  void call_starting(const core::event::ToolCallStart& start);
  void secrets_seen(std::vector<signals::SecretFinding> found, const std::string& where);
  // `secrets`: the credentials found in `text`, shown redacted wherever the text is quoted.
  void injection_seen(std::string_view text, std::span<const signals::SecretFinding> secrets,
                      const std::string& source);
  void cost_seen(const core::event::TokenUsage& usage);
  void output_seen(const core::event::OutputComplete& output);
  void finished(std::string_view agent);
  void repeat(signals::Piece piece, std::size_t times);

  std::mutex mutex_;
  // The event whose record is handed out next; checked without the lock, so that the events of
  // a cycle without waiting records cost a comparison each.
  std::atomic<const core::AgentEvent*> next_{nullptr};

  signals::PendingRecords pending_;
  // Arguments of calls started and not yet ended, per agent and tool, oldest first.
  std::map<std::pair<std::string, std::string>, std::deque<nlohmann::json>> open_calls_;
  signals::Loops loops_;
  // Credentials seen in the session (kept to know them again in a call about to send or write
  // them; never shown), the newest last, and the calls (tool and input, descriptions aside) whose
  // results showed one, with the kind and preview of what they showed.
  std::deque<signals::SecretFinding> remembered_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> revealing_calls_;
  signals::FileReads file_reads_;
  signals::UntestedCode untested_code_;
  signals::AgentOutputs agent_outputs_;
  signals::Waits waits_;
  signals::AlertBands pressure_bands_{0.95};
  signals::AlertBands resource_bands_{95.0};
  std::deque<double> recent_costs_;
  core::Timestamp latest_{};
};

}  // namespace brask::observers
