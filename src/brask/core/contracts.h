#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brask/core/error.h"
#include "brask/core/events.h"
#include "brask/core/observation.h"
#include "brask/core/records.h"

namespace brask::core {

// The plugin contracts. Plugin operations never suspend and never fail: they are plain virtual
// functions, called from any worker thread. A plugin that keeps figures guards each one itself.

// A cycle's history, oldest first: the events and, alongside, the kind of each. The kinds are a
// small copy that a pass reads without touching the events, so that it passes over the events of
// kinds it has no use for at the cost of reading a byte.
struct CycleHistory {
  std::span<const SharedEvent> events;
  std::span<const EventKind> kinds;  // kinds[i] is events[i]->kind()
};

class Observer {
 public:
  virtual ~Observer() = default;
  // The registry key ("token").
  virtual std::string_view name() const = 0;
  // The health dimension it scores ("token_efficiency").
  virtual std::string_view dimension() const = 0;
  // The observation for this event, or nothing when the event says nothing about the dimension.
  virtual std::optional<Observation> observe(const AgentEvent& event) = 0;
  // Shows it a cycle's whole history and appends what it reports to `out`: the very records
  // that `observe` on each event in turn would give, in that order, and the same figures
  // afterwards. The default does just that. A cycle shows every observer hundreds of events, so
  // a watcher overrides it to do once per pass what `observe` does per event (take its lock,
  // load its counts, find what it worked out from an event on arrival) and to read only the
  // events of the kinds it has a use for.
  virtual void observe_history(const CycleHistory& history, std::vector<Observation>& out) {
    for (const auto& event : history.events) {
      if (auto record = observe(*event)) out.push_back(std::move(*record));
    }
  }
};

// An observer that also takes each event once, as it arrives, besides being shown the whole
// history in every cycle: to work out once what an event says, or to report each occurrence
// once rather than in every cycle. A pipeline hands each event it is fed to the observers of its
// registry that implement this, before the event joins the history.
class FeedListener {
 public:
  virtual ~FeedListener() = default;
  virtual void on_feed(const SharedEvent& event) = 0;
};

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::string_view name() const = 0;
  // One sentence for catalogues.
  virtual std::string_view description() const = 0;
  // The issues found in this cycle's observations (in production order); empty when all is well.
  virtual std::vector<DetectedIssue> detect(std::string_view agent_id,
                                            std::span<const Observation> observations) = 0;
  // Members without which it reports nothing and changes nothing: in a cycle where no record
  // has any of them, calling it would be a pass over every record for no result, so the pipeline
  // leaves it out. Empty (the default): it is always called.
  virtual std::span<const std::string_view> members_needed() const { return {}; }
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual std::string_view name() const = 0;
  // Higher is consulted first.
  virtual std::uint32_t priority() const = 0;
  // A proposal for this issue, or nothing when the strategy does not apply.
  virtual std::optional<StrategyResult> evaluate(const DetectedIssue& issue) = 0;
};

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  [[nodiscard]] virtual Result<void> record(const AuditEvent& event) = 0;
};

using ObserverPtr = std::shared_ptr<Observer>;
using DetectorPtr = std::shared_ptr<Detector>;
using StrategyPtr = std::shared_ptr<Strategy>;
using AuditStorePtr = std::shared_ptr<AuditStore>;

}  // namespace brask::core
