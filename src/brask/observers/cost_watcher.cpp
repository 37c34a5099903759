/*
 * Prices each token-usage event at the flat rates in the header, keeps a running total and a tally
 * of turn costs, and answers only for token usage. take does the work for both observe and
 * observe_history under mutex_, and creates a record only through the make callback, so other
 * events leave none. set_model remembers the last model name and its interned view, so the name is
 * interned again only when it changes.
 */
#include "brask/observers/cost_watcher.h"

namespace brask::observers {

template <typename Make>
void CostWatcher::take(const core::AgentEvent& event, Make&& make) {
  const auto* usage = event.get_if<core::event::TokenUsage>();
  if (usage == nullptr) return;
  // Example: 1,000 input and 200 output tokens cost (3,000 + 3,000) / 1,000,000 = 0.006 dollars.
  const double turn_cost = (static_cast<double>(usage->input) * kInputDollarsPerMillion +
                            static_cast<double>(usage->output) * kOutputDollarsPerMillion) /
                           1'000'000.0;
  total_cost_ += turn_cost;
  turn_costs_.add(turn_cost);
  auto& record = make();
  record.set_number("turn_cost", turn_cost).set_number("total_cost", total_cost_);
  set_model(record, usage->model);
}

void CostWatcher::set_model(core::Observation& record, const std::string& model) {
  if (!last_model_ || model != *last_model_) {
    last_model_ = model;
    last_model_view_ = core::intern_text(model);
  }
  // When interning gave nothing, the record falls back to its own copy of the name.
  if (last_model_view_) {
    record.set_text_view("model", *last_model_view_);
  } else {
    record.set_text("model", model);
  }
}

std::optional<core::Observation> CostWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record;
  std::lock_guard lock(mutex_);
  // record stays empty unless take calls the lambda, which happens only for token usage.
  take(event, [&]() -> core::Observation& { return record.emplace(kName); });
  return record;
}

void CostWatcher::observe_history(const core::CycleHistory& history,
                                  std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    if (history.kinds[i] != core::EventKind::TokenUsage) continue;
    take(*history.events[i], [&]() -> core::Observation& { return out.emplace_back(kName); });
  }
}

double CostWatcher::total_cost() const {
  std::lock_guard lock(mutex_);
  return total_cost_;
}

figures::Tally<double> CostWatcher::turn_costs() const {
  std::lock_guard lock(mutex_);
  return turn_costs_;
}

}  // namespace brask::observers
