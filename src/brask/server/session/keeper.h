#pragma once

#include <memory>
#include <string>

#include "brask/harness/session_logs.h"
#include "brask/server/session/store.h"
#include "brask/store/store.h"

// Writing a session record through to the durable store: its row, and each item its logs take.
namespace brask::server::session {

// Where a session came from, as its row says it: "mock", "external" or "hook".
std::string source_of(const SessionState& record);

// The record's own row (no items).
store::SessionRow session_row(const SessionState& record);

// Writes what one session's logs take, with its number, to `store`.
class RecordKeeper final : public harness::LogKeeper {
 public:
  RecordKeeper(std::shared_ptr<store::Store> store, std::string id)
      : store_(std::move(store)), id_(std::move(id)) {}

  void keep_event(std::uint64_t number, const core::AgentEvent& event) override;
  void keep_issue(std::uint64_t number, const core::DetectedIssue& issue,
                  core::Timestamp found_at) override;
  void keep_intervention(std::uint64_t number, const harness::ChosenIntervention& chosen) override;
  void keep_decision(std::uint64_t number, const harness::HookDecision& decision) override;

 private:
  const std::shared_ptr<store::Store> store_;
  const std::string id_;
};

// Hands the logs of `record` (not yet shared) to a keeper for `store` and writes the record's
// row and every item its logs hold already.
void keep_record_in(const std::shared_ptr<store::Store>& store, SessionState& record);

}  // namespace brask::server::session
