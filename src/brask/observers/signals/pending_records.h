#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brask/core/events.h"
#include "brask/core/observation.h"

// Records waiting for the next cycle, each attached to one event of the recent history.
//
// Every cycle shows every observer the whole history again, and an observer answers with at most
// one record per event. The signals decide what to report as each event arrives, and a finding
// may need several records in the same cycle (the loop detector counts records, the cost
// detectors read a series). So each finding's records are attached to the most recent events,
// one per event, and each record is handed out the next time its event is shown: once, in the
// cycle that follows the finding.
namespace brask::observers::signals {

// One member of a record to be. Keys are literals, as an observation's keys must outlive it.
struct Field {
  std::string_view key;
  std::variant<std::string, double, std::uint64_t> value;
};

// The members of one record; the members of several pieces on one event make one record, so no
// two pieces on an event share a key.
struct Piece {
  std::vector<Field> fields;
};

class PendingRecords {
 public:
  // How many recent events are kept: the event bus's history, so that every event kept here is
  // shown in the next cycle.
  static constexpr std::size_t kRecentEvents = 500;

  // Every event, as it arrives.
  void remember(const core::SharedEvent& event);

  // Attaches the pieces (oldest first) to the most recent events, the last piece to the newest
  // event that has room for it, each earlier piece to an older event. With `supersede`, pieces of
  // the same keys still waiting from an earlier finding are dropped first (a newer series
  // replaces an older one). Pieces that find no room are dropped.
  void attach(const std::vector<Piece>& pieces, bool supersede);

  // The first event with a record waiting, in history order; null when none.
  const core::AgentEvent* next() const;
  // Takes the record waiting on `event`, which must be `next()`.
  core::Observation take(std::string_view dimension);

 private:
  struct Slot {
    core::SharedEvent event;
    std::vector<Piece> pieces;
  };
  bool has_room(const Slot& slot, const Piece& piece) const;
  void drop_keys(const Piece& piece);
  void advance();

  std::deque<Slot> recent_;
  std::size_t first_waiting_ = 0;  // index into recent_; recent_.size() when none waits
};

}  // namespace brask::observers::signals
