#pragma once

#include <atomic>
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

struct ChosenIntervention;

// Where a record's logs write what they take, each item with its number in its list (a durable
// store); called in the order the items are taken, by whoever appends them.
class LogKeeper {
 public:
  virtual ~LogKeeper() = default;
  virtual void keep_event(std::uint64_t number, const core::AgentEvent& event) = 0;
  // `found_at`: when the issue was found, which the figures rebuilt from it count it at.
  virtual void keep_issue(std::uint64_t number, const core::DetectedIssue& issue,
                          core::Timestamp found_at) = 0;
  virtual void keep_intervention(std::uint64_t number, const ChosenIntervention& chosen) = 0;
  virtual void keep_decision(std::uint64_t number, const HookDecision& decision) = 0;
};

// What every log of a record shares: the keeper it writes through (none: memory only), and the
// quiet spell of a replay, when a rebuilt pipeline goes over events already kept and what it
// finds again must be neither kept twice nor written again.
class KeptLog {
 public:
  // Set once, before the log is shared.
  void keep_with(std::shared_ptr<LogKeeper> keeper) { keeper_ = std::move(keeper); }
  const std::shared_ptr<LogKeeper>& keeper() const { return keeper_; }
  void set_replaying(bool replaying) { replaying_.store(replaying, std::memory_order_relaxed); }
  bool replaying() const { return replaying_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<LogKeeper> keeper_;
  std::atomic<bool> replaying_{false};
};

// Every issue a session's cycles have found, newest last. The session's own task hands them over
// while others read them.
class IssueLog final : public IssueSink,
                       public core::CappedLog<core::DetectedIssue>,
                       public KeptLog {
 public:
  explicit IssueLog(std::size_t capacity = kMaxKeptIssues,
                    std::shared_ptr<SessionFigures> figures = nullptr)
      : CappedLog(capacity), figures_(std::move(figures)) {}

  void on_issues(std::span<const core::DetectedIssue> issues) override;
  void listen(LogListenerPtr listener) { listener_.set(std::move(listener)); }
  // An issue another server found and kept: counted, neither kept again nor told.
  void take_kept(core::DetectedIssue issue, core::Timestamp found_at);

 private:
  std::shared_ptr<SessionFigures> figures_;  // counts every issue, those let go included
  ListenerSlot listener_;
};

// Who gave a session an intervention: one of its cycles, the API (a pause or resume from the
// dashboard), or its spending limit (a budget stop).
enum class InterventionOrigin : std::uint8_t { Cycle, Api, Budget };
// "cycle", "api", "budget".
std::string_view origin_name(InterventionOrigin origin);
std::optional<InterventionOrigin> origin_from_name(std::string_view name);

// One intervention the session was given, with its cycle when one chose it.
struct ChosenIntervention {
  core::Intervention intervention;
  std::optional<std::uint64_t> cycle;
  core::Timestamp at;
  InterventionOrigin origin = InterventionOrigin::Cycle;
};

// Everything a session was told to do, newest last, each list capped on its own. Cycles hand
// their interventions over from the session's own task, the API and the hook route add theirs,
// others read them.
class InterventionLog final : public InterventionSink, public KeptLog {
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
  // What another server gave or decided and kept: counted, neither kept again nor told.
  void take_kept(ChosenIntervention chosen);
  void take_kept(HookDecision decision);

  // Copies of the newest `limit` of each list (all of them without a limit), oldest first, with
  // the counts of what is kept and what was let go.
  core::CappedLog<ChosenIntervention>::Slice interventions(
      std::optional<std::size_t> limit = {}) const {
    return interventions_.newest(limit);
  }
  core::CappedLog<HookDecision>::Slice decisions(std::optional<std::size_t> limit = {}) const {
    return decisions_.newest(limit);
  }

  // Puts back what the record kept before a restart (see CappedLog::restore).
  void restore(std::vector<ChosenIntervention> interventions, std::uint64_t interventions_dropped,
               std::vector<HookDecision> decisions, std::uint64_t decisions_dropped);

 private:
  void add(ChosenIntervention chosen);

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
