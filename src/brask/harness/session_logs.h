#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brask/core/capped_log.h"
#include "brask/core/records.h"
#include "brask/core/time.h"
#include "brask/harness/pipeline.h"
#include "brask/harness/session_figures.h"

// What a supervised session found and was told, as its record keeps it: the one place each is
// kept, whoever runs the session (the server's record, a session fed from Python).
namespace brask::harness {

// Issues kept per session; older ones are dropped (and counted) as new ones arrive, so that a
// long-lived session cannot grow without end.
inline constexpr std::size_t kMaxKeptIssues = 10'000;
// Interventions and hook decisions kept per session, each list on its own, likewise.
inline constexpr std::size_t kMaxKeptInterventions = 10'000;

// Who gave a hook decision: the harness itself, unless a person was asked (then "dashboard",
// or "timeout" when nobody answered in time).
inline constexpr std::string_view kDecidedByHarness = "harness";

// What a hook call of a coding assistant was answered, when the answer said something.
struct HookDecision {
  std::string hook_event_name;
  std::string tool_name;  // empty for hook events about no tool
  std::string decision;   // "deny", "ask", "block", "halt", "allow"
  std::string reason;
  core::Timestamp at;
  std::string decided_by = std::string(kDecidedByHarness);
};

// Told of what a session's logs take as they take it (the server's alerts listen here, so that
// every kind of session is heard the same way). Called on the task that appends, after the
// append; a listener must not block.
class LogListener {
 public:
  virtual ~LogListener() = default;
  virtual void on_issues(std::span<const core::DetectedIssue> issues) = 0;
  // Interventions chosen by a cycle (not those sent through the API).
  virtual void on_chosen(std::span<const core::Intervention> interventions) = 0;
  // A stop the session's budget made.
  virtual void on_budget_stop(const core::Intervention& stop) = 0;
  virtual void on_decision(const HookDecision& decision) = 0;
  // The agent reported its failure (a `failed` event).
  virtual void on_failed(const std::string& error) = 0;
};
using LogListenerPtr = std::shared_ptr<LogListener>;

// The listener of one log, set once the session is known and read by whoever appends.
class ListenerSlot {
 public:
  void set(LogListenerPtr listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  LogListenerPtr get() const {
    std::lock_guard lock(mutex_);
    return listener_;
  }

 private:
  mutable std::mutex mutex_;
  LogListenerPtr listener_;
};

// Every issue a session's cycles have found, newest last. The session's own task hands them over
// while others read them.
class IssueLog final : public IssueSink, public core::CappedLog<core::DetectedIssue> {
 public:
  explicit IssueLog(std::size_t capacity = kMaxKeptIssues,
                    std::shared_ptr<SessionFigures> figures = nullptr)
      : CappedLog(capacity), figures_(std::move(figures)) {}

  void on_issues(std::span<const core::DetectedIssue> issues) override {
    append_all(issues);
    if (figures_) figures_->take_issues(issues);
    if (auto listener = listener_.get()) listener->on_issues(issues);
  }
  void listen(LogListenerPtr listener) { listener_.set(std::move(listener)); }

 private:
  std::shared_ptr<SessionFigures> figures_;  // counts every issue, those let go included
  ListenerSlot listener_;
};

// One intervention the session was given: chosen by one of its cycles, or sent through the API
// (a pause or resume from the dashboard), which has no cycle.
struct ChosenIntervention {
  core::Intervention intervention;
  std::optional<std::uint64_t> cycle;
  core::Timestamp at;
};

// Everything a session was told to do, newest last, each list capped on its own. Cycles hand
// their interventions over from the session's own task, the API and the hook route add theirs,
// others read them.
class InterventionLog final : public InterventionSink {
 public:
  explicit InterventionLog(std::size_t capacity = kMaxKeptInterventions,
                           std::shared_ptr<SessionFigures> figures = nullptr)
      : interventions_(capacity), decisions_(capacity), figures_(std::move(figures)) {}

  void on_interventions(std::uint64_t cycle,
                        std::span<const core::Intervention> interventions) override;
  void add_sent(core::Intervention intervention);
  // A stop the session's budget made: kept as one sent (no cycle chose it).
  void add_budget_stop(core::Intervention stop);
  void add_decision(HookDecision decision);
  void listen(LogListenerPtr listener) { listener_.set(std::move(listener)); }

  // Copies of the newest `limit` of each list (all of them without a limit), oldest first, with
  // the counts of what is kept and what was let go.
  core::CappedLog<ChosenIntervention>::Slice interventions(
      std::optional<std::size_t> limit = {}) const {
    return interventions_.newest(limit);
  }
  core::CappedLog<HookDecision>::Slice decisions(std::optional<std::size_t> limit = {}) const {
    return decisions_.newest(limit);
  }

 private:
  core::CappedLog<ChosenIntervention> interventions_;
  core::CappedLog<HookDecision> decisions_;
  std::shared_ptr<SessionFigures> figures_;  // counts each one, those let go included
  ListenerSlot listener_;
};

// The issue and intervention logs of one session's record, shared by handle with whatever feeds
// them.
struct SessionLogs {
  std::shared_ptr<IssueLog> issues = std::make_shared<IssueLog>();
  std::shared_ptr<InterventionLog> interventions = std::make_shared<InterventionLog>();
};

}  // namespace brask::harness
