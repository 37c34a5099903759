/*
 * Routes each item a session's logs take along one path: counted in the shared figures, written
 * through the keeper with its number in its list, appended to a capped list and told to the
 * listener. The live entry points return at once while replaying, so a rebuilt pipeline neither
 * keeps nor announces what it finds again. take_kept and restore take items already kept
 * elsewhere: they only count and append them, with neither keeper nor listener.
 */
#include "brask/harness/session_logs.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brask::harness {
namespace {
// Ordered as InterventionOrigin's enumerators, so an origin's value is its index here.
constexpr std::array<std::string_view, 3> kOriginNames = {"cycle", "api", "budget"};
}  // namespace

std::string_view origin_name(InterventionOrigin origin) {
  // at() throws std::out_of_range for a value outside the three names.
  return kOriginNames.at(static_cast<std::size_t>(origin));
}

std::optional<InterventionOrigin> origin_from_name(std::string_view name) {
  const auto found = std::ranges::find(kOriginNames, name);
  if (found == kOriginNames.end()) return std::nullopt;
  // The distance from the start is the enumerator's value; an unknown or differently cased name
  // gives nullopt.
  return static_cast<InterventionOrigin>(found - kOriginNames.begin());
}

void IssueLog::on_issues(std::span<const core::DetectedIssue> issues) {
  if (replaying()) return;
  const auto at = core::utc_now();
  const auto last = append_all(issues);
  if (const auto& keeper = this->keeper()) {
    // The returned value is taken as the number of the last appended issue, so with last 12 and
    // three issues they are kept as 10, 11 and 12.
    auto number = last - issues.size();
    for (const auto& issue : issues) keeper->keep_issue(++number, issue, at);
  }
  // Every issue of the batch is counted at the same `at`, the time it was kept with.
  if (figures_) figures_->take_issues(issues, at);
  if (auto listener = listener_.get()) listener->on_issues(issues);
}

void IssueLog::take_kept(core::DetectedIssue issue, core::Timestamp found_at) {
  // Counted at the time it was first found, so rebuilt figures match those counted live.
  if (figures_) figures_->take_issues(std::span(&issue, 1), found_at);
  append(std::move(issue));
}

void InterventionLog::take_kept(ChosenIntervention chosen) {
  if (figures_) figures_->take_intervention(chosen.intervention, chosen.at);
  interventions_.append(std::move(chosen));
}

void InterventionLog::take_kept(HookDecision decision) {
  if (figures_) figures_->take_decision(decision.decision, decision.at);
  decisions_.append(std::move(decision));
}

void InterventionLog::add(ChosenIntervention chosen) {
  if (figures_) figures_->take_intervention(chosen.intervention, chosen.at);
  if (const auto& keeper = this->keeper()) {
    // With a keeper the item is copied into the list, so `chosen` is still whole to keep; without
    // one it is moved.
    const auto number = interventions_.append(chosen);
    keeper->keep_intervention(number, chosen);
  } else {
    interventions_.append(std::move(chosen));
  }
}

void InterventionLog::on_interventions(std::uint64_t cycle,
                                       std::span<const core::Intervention> interventions) {
  if (replaying()) return;
  const auto at = core::utc_now();
  for (const auto& intervention : interventions)
    add(ChosenIntervention{intervention, cycle, at, InterventionOrigin::Cycle});
  // The listener hears a cycle's batch once, after all of it is added; add_sent tells no listener.
  if (auto listener = listener_.get()) listener->on_chosen(interventions);
}

void InterventionLog::add_budget_stop(core::Intervention stop) {
  if (replaying()) return;
  // A budget stop has no cycle.
  add(ChosenIntervention{stop, std::nullopt, core::utc_now(), InterventionOrigin::Budget});
  if (auto listener = listener_.get()) listener->on_budget_stop(stop);
}

void InterventionLog::add_sent(core::Intervention intervention) {
  if (replaying()) return;
  add(ChosenIntervention{std::move(intervention), std::nullopt, core::utc_now(),
                         InterventionOrigin::Api});
}

void InterventionLog::add_decision(HookDecision decision) {
  if (replaying()) return;
  if (figures_) figures_->take_decision(decision.decision, decision.at);
  if (auto listener = listener_.get()) listener->on_decision(decision);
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
  // Each restored item is counted at its own time; the dropped counts go only to the capped lists,
  // not to the figures.
  if (figures_) {
    for (const auto& chosen : interventions)
      figures_->take_intervention(chosen.intervention, chosen.at);
    for (const auto& decision : decisions) figures_->take_decision(decision.decision, decision.at);
  }
  interventions_.restore(std::move(interventions), interventions_dropped);
  decisions_.restore(std::move(decisions), decisions_dropped);
}

}  // namespace brask::harness
