#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brask/core/records.h"
#include "brask/core/time.h"
#include "brask/harness/pipeline.h"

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

// Everything a session was told to do, newest last. Cycles hand their interventions over from the
// session's own task, the API and the hook route add theirs, routes read them: the lists carry
// their own short-held mutex.
class InterventionLog final : public harness::InterventionSink {
 public:
  explicit InterventionLog(std::size_t capacity = kMaxKeptInterventions) : capacity_(capacity) {}

  void on_interventions(std::uint64_t cycle,
                        std::span<const core::Intervention> interventions) override;
  void add_sent(core::Intervention intervention);
  void add_decision(HookDecision decision);

  // Copies of the newest `limit` of each list (all of them without a limit), oldest first, with
  // the counts of what is kept and what was let go.
  template <typename T>
  struct Slice {
    std::vector<T> items;
    std::size_t kept = 0;
    std::uint64_t dropped = 0;
  };
  Slice<ChosenIntervention> interventions(std::optional<std::size_t> limit = {}) const;
  Slice<HookDecision> decisions(std::optional<std::size_t> limit = {}) const;

 private:
  template <typename T>
  struct Kept {
    std::deque<T> items;
    std::uint64_t dropped = 0;
  };
  template <typename T>
  void keep(Kept<T>& into, T item);
  template <typename T>
  static Slice<T> newest(const Kept<T>& from, std::optional<std::size_t> limit);

  mutable std::mutex mutex_;
  Kept<ChosenIntervention> interventions_;
  Kept<HookDecision> decisions_;
  const std::size_t capacity_;
};

}  // namespace brask::server::session
