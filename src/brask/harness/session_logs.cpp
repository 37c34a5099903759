#include "brask/harness/session_logs.h"

#include <utility>

namespace brask::harness {

void InterventionLog::on_interventions(std::uint64_t cycle,
                                       std::span<const core::Intervention> interventions) {
  const auto at = core::utc_now();
  for (const auto& intervention : interventions) {
    if (figures_) figures_->take_intervention(intervention);
    interventions_.append(ChosenIntervention{intervention, cycle, at});
  }
  if (auto listener = listener_.get()) listener->on_chosen(interventions);
}

void InterventionLog::add_budget_stop(core::Intervention stop) {
  if (figures_) figures_->take_intervention(stop);
  interventions_.append(ChosenIntervention{stop, std::nullopt, core::utc_now()});
  if (auto listener = listener_.get()) listener->on_budget_stop(stop);
}

void InterventionLog::add_sent(core::Intervention intervention) {
  if (figures_) figures_->take_intervention(intervention);
  interventions_.append(ChosenIntervention{std::move(intervention), std::nullopt, core::utc_now()});
}

void InterventionLog::add_decision(HookDecision decision) {
  if (figures_) figures_->take_decision(decision.decision);
  auto listener = listener_.get();
  if (listener) listener->on_decision(decision);
  decisions_.append(std::move(decision));
}

}  // namespace brask::harness
