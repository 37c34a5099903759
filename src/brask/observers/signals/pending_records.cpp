/*
 * Keeps recent events as slots, each holding the record pieces waiting on it, plus the index of
 * the oldest slot that holds any. remember() adds each event and drops the oldest beyond
 * kRecentEvents. attach() places a finding's pieces on recent slots. next() and take() hand out
 * waiting records in history order, and take() merges a slot's pieces into one observation. Each
 * path that can empty or remove slots calls advance(), so the index never rests on an empty slot.
 */
#include "brask/observers/signals/pending_records.h"

#include <algorithm>

namespace brask::observers::signals {
namespace {

bool share_a_key(const Piece& a, const Piece& b) {
  for (const auto& field : a.fields) {
    for (const auto& other : b.fields) {
      if (field.key == other.key) return true;
    }
  }
  return false;
}

}  // namespace

void PendingRecords::remember(const core::SharedEvent& event) {
  // Read before the push; without the reset at the end, first_waiting_ would equal the old size
  // and point at the new, empty slot.
  const bool none_waiting = first_waiting_ == recent_.size();
  recent_.push_back(Slot{event, {}});
  if (recent_.size() > kRecentEvents) {
    // The event leaves the history: what still waits on it is never shown.
    recent_.pop_front();
    // Removing the front shifts every index down by one; advance then skips the new first slot if
    // it holds nothing.
    if (first_waiting_ > 0) --first_waiting_;
    advance();
  }
  if (none_waiting) first_waiting_ = recent_.size();
}

bool PendingRecords::has_room(const Slot& slot, const Piece& piece) const {
  return std::none_of(slot.pieces.begin(), slot.pieces.end(),
                      [&](const Piece& held) { return share_a_key(held, piece); });
}

void PendingRecords::drop_keys(const Piece& piece) {
  // Slots before first_waiting_ hold no pieces, so the scan starts there.
  for (std::size_t i = first_waiting_; i < recent_.size(); ++i) {
    auto& pieces = recent_[i].pieces;
    std::erase_if(pieces, [&](const Piece& held) { return share_a_key(held, piece); });
  }
  advance();
}

void PendingRecords::attach(const std::vector<Piece>& pieces, bool supersede) {
  if (pieces.empty() || recent_.empty()) return;
  // Only the first piece's keys are dropped from waiting slots.
  if (supersede) drop_keys(pieces.front());
  std::size_t slot = recent_.size();
  // Newest piece first, walking back from the newest event: each piece takes the newest slot with
  // room that is older than the previous piece's. For example, three pieces and five free events
  // give slots 2, 3 and 4; if slot 4 already holds one of those keys, they get slots 1, 2 and 3.
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    while (slot > 0 && !has_room(recent_[slot - 1], *piece)) --slot;
    if (slot == 0) break;
    --slot;
    recent_[slot].pieces.push_back(*piece);
    first_waiting_ = std::min(first_waiting_, slot);
  }
}

const core::AgentEvent* PendingRecords::next() const {
  return first_waiting_ < recent_.size() ? recent_[first_waiting_].event.get() : nullptr;
}

// first_waiting_ must be below recent_.size(), which holds whenever next() is not null.
core::Observation PendingRecords::take(std::string_view dimension) {
  core::Observation record(dimension);
  auto& slot = recent_[first_waiting_];
  for (const auto& piece : slot.pieces) {
    for (const auto& field : piece.fields) {
      if (const auto* text = std::get_if<std::string>(&field.value)) {
        record.set_text(field.key, *text);
      } else if (const auto* number = std::get_if<double>(&field.value)) {
        record.set_number(field.key, *number);
      } else {
        record.set_count(field.key, std::get<std::uint64_t>(field.value));
      }
    }
  }
  slot.pieces.clear();
  advance();
  return record;
}

void PendingRecords::advance() {
  while (first_waiting_ < recent_.size() && recent_[first_waiting_].pieces.empty()) {
    ++first_waiting_;
  }
}

}  // namespace brask::observers::signals
