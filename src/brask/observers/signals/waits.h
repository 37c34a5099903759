#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brask/core/time.h"

// Agents waiting on each other. An agent waits from a state change into a waiting state (a state
// whose name says "wait" or "block") until its next state change, its completion or its failure.
// The agent waited on is a known agent named in the condition or the state, or else the
// condition's word after "for", "on" or "by", or a condition of one word. Times are the events'
// own.
namespace brask::observers::signals {

class Waits {
 public:
  // The deadlock detector's standard timeout.
  static constexpr std::uint64_t kTimeoutSecs = 60;

  struct Wait {
    std::string agent;
    std::string waits_for;
    std::uint64_t secs = 0;
    bool operator==(const Wait&) const = default;
  };

  // An agent id seen in any event; a waiting agent's condition is searched for known ids.
  void know(std::string_view agent);
  void transition(std::string_view agent, std::string_view to, std::string_view condition,
                  core::Timestamp when);
  void ended(std::string_view agent);

  // Waits of agents waiting on each other (or on themselves) where one side has waited the
  // timeout by `now`, each circle once: both sides' waits, or the one of an agent waiting on
  // itself. Empty when there is nothing new.
  std::vector<Wait> due(core::Timestamp now);

  bool any_waiting() const { return !waiting_.empty(); }

 private:
  struct Waiting {
    std::string waits_for;
    core::Timestamp since;
    std::uint64_t episode = 0;
  };
  std::optional<std::string> target_of(std::string_view agent, std::string_view to,
                                       std::string_view condition) const;

  std::set<std::string, std::less<>> known_;
  std::map<std::string, Waiting, std::less<>> waiting_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> reported_;
  std::uint64_t episodes_ = 0;
};

}  // namespace brask::observers::signals
