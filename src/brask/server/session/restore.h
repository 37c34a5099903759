#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brask/server/session/kept_forms.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"
#include "brask/store/shared.h"
#include "brask/store/store.h"

namespace brask::server::session {

// What a restart brought back.
struct Restored {
  std::size_t sessions = 0;
  std::size_t resumed = 0;      // runs fed from outside that take events again
  std::size_t interrupted = 0;  // runs of the built-in agent that did not survive the stop
};

// How a kept session comes back. Driven: this server takes it on, so a session fed from outside
// that was running gets its run rebuilt by replaying its events, and a run of the built-in agent
// that was under way becomes "interrupted". Followed: another server may drive it; it comes back
// as kept, to be read and streamed, and nothing of it is changed or written here.
enum class KeptAs : std::uint8_t { Driven, Followed };

// The record of a kept session, its logs as kept (numbers, figures and all), not yet admitted and
// writing nowhere; `restored` counts what was resumed or interrupted. When it replaces `before`,
// the live streams of `before` go on with it.
SessionState kept_record(const store::KeptSession& session, const RecordLimits& limits,
                         Runner& runs, KeptAs as, Restored& restored,
                         const SessionState* before = nullptr);
// Makes `record`'s logs write what they take from here on to `store`.
void keep_kept_record(const std::shared_ptr<store::Store>& store, SessionState& record);
// Sets `record`'s status, times and result as `row` has them.
void take_row(SessionState& record, const store::SessionRow& row);

// The number of the last item of each of `record`'s lists.
store::ListEnds list_ends(const SessionState& record);
// What another server kept of a session, read into the records' forms (off any lock), each item
// with its number in its list.
struct KeptItems {
  store::SessionRow row;
  std::vector<std::pair<std::uint64_t, core::SharedEvent>> events;
  std::vector<std::pair<std::uint64_t, kept::KeptIssue>> issues;
  std::vector<std::pair<std::uint64_t, harness::ChosenIntervention>> interventions;
  std::vector<std::pair<std::uint64_t, harness::HookDecision>> decisions;
};
KeptItems read_kept_items(const store::KeptSession& delta);
// Appends the items past `record`'s list ends and streams the new events (and the interventions
// sent through the API) to the record's subscribers; nothing is written. The logs take them
// safely beside their readers, so a shared hold of the sessions' lock is enough.
void append_kept_items(const SessionState& record, const KeptItems& items);
// Whether `row` says another status or end than `record` has (taking it needs the sessions' lock
// held exclusively: see take_row).
bool row_changed(const SessionState& record, const store::SessionRow& row);

// Puts every session `store` keeps back into `sessions` (not yet shared), with the same ids,
// items and numbers, and makes the map write through to `store` from here on (the sessions
// driven here; followed ones write nothing). Fails as the store's load does.
std::expected<Restored, store::OpenError> restore_sessions(
    const std::shared_ptr<store::Store>& store, SessionMap& sessions, Runner& runs,
    KeptAs as = KeptAs::Driven);

}  // namespace brask::server::session
