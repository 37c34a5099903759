#include "brask/harness/session_logs.h"

#include <utility>

namespace brask::harness {

void IssueLog::on_issues(std::span<const core::DetectedIssue> issues) {
  if (replaying()) return;
  const auto last = append_all(issues);
  if (const auto& keeper = this->keeper()) {
    auto number = last - issues.size();
    for (const auto& issue : issues) keeper->keep_issue(++number, issue);
  }
}

void InterventionLog::add(ChosenIntervention chosen) {
  if (replaying()) return;
  if (const auto& keeper = this->keeper()) {
    const auto number = interventions_.append(chosen);
    keeper->keep_intervention(number, chosen);
  } else {
    interventions_.append(std::move(chosen));
  }
}

void InterventionLog::on_interventions(std::uint64_t cycle,
                                       std::span<const core::Intervention> interventions) {
  const auto at = core::utc_now();
  for (const auto& intervention : interventions) add(ChosenIntervention{intervention, cycle, at});
}

void InterventionLog::add_sent(core::Intervention intervention) {
  add(ChosenIntervention{std::move(intervention), std::nullopt, core::utc_now()});
}

void InterventionLog::add_decision(HookDecision decision) {
  if (replaying()) return;
  if (const auto& keeper = this->keeper()) {
    const auto number = decisions_.append(decision);
    keeper->keep_decision(number, decision);
  } else {
    decisions_.append(std::move(decision));
  }
}

void InterventionLog::restore(std::vector<ChosenIntervention> interventions,
                              std::uint64_t interventions_dropped,
                              std::vector<HookDecision> decisions,
                              std::uint64_t decisions_dropped) {
  interventions_.restore(std::move(interventions), interventions_dropped);
  decisions_.restore(std::move(decisions), decisions_dropped);
}

}  // namespace brask::harness
