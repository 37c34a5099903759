#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brask/core/records.h"
#include "brask/core/time.h"
#include "brask/harness/pipeline.h"
#include "brask/server/session/capped_log.h"

namespace brask::server::session {

// Interventions and hook decisions kept per session, each list on its own; older ones are
// dropped (and counted) as new ones arrive, as for the recorded events.
inline constexpr std::size_t kMaxKeptInterventions = 10'000;

// One intervention the session was given: chosen by one of its cycles, or sent through the API
// (a pause or resume from the dashboard), which has no cycle.
struct ChosenIntervention {
  core::Intervention intervention;
  std::optional<std::uint64_t> cycle;
  core::Timestamp at;
};

// What a hook call of a coding assistant was answered, when the answer said something.
struct HookDecision {
  std::string hook_event_name;
  std::string tool_name;  // empty for hook events about no tool
  std::string decision;   // "deny", "ask", "block", "halt"
  std::string reason;
  core::Timestamp at;
};

// Everything a session was told to do, newest last, each list capped on its own. Cycles hand
// their interventions over from the session's own task, the API and the hook route add theirs,
// routes read them.
class InterventionLog final : public harness::InterventionSink {
 public:
  explicit InterventionLog(std::size_t capacity = kMaxKeptInterventions)
      : interventions_(capacity), decisions_(capacity) {}

  void on_interventions(std::uint64_t cycle,
                        std::span<const core::Intervention> interventions) override;
  void add_sent(core::Intervention intervention);
  void add_decision(HookDecision decision);

  // Copies of the newest `limit` of each list (all of them without a limit), oldest first, with
  // the counts of what is kept and what was let go.
  CappedLog<ChosenIntervention>::Slice interventions(std::optional<std::size_t> limit = {}) const {
    return interventions_.newest(limit);
  }
  CappedLog<HookDecision>::Slice decisions(std::optional<std::size_t> limit = {}) const {
    return decisions_.newest(limit);
  }

 private:
  CappedLog<ChosenIntervention> interventions_;
  CappedLog<HookDecision> decisions_;
};

}  // namespace brask::server::session
