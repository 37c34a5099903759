/*
 * Builds fixed tables of observer, detector and strategy plugins and answers lookups on them by
 * name. Each row pairs a name with a function that returns a new instance. The three listed tables
 * are constexpr arrays handed out as spans, and both the name lists and the make_* functions scan
 * those same spans. So a table's order is its listing order, and the first row with a matching
 * name wins. Observers also have an unlisted table, which make_observer tries only after the
 * listed one misses.
 */
#include "brask/harness/catalogue.h"

#include <array>
#include <memory>

#include "brask/detectors/accuracy_risk.h"
#include "brask/detectors/compliance_gap.h"
#include "brask/detectors/conversation_stall.h"
#include "brask/detectors/cost_anomaly.h"
#include "brask/detectors/deadlock.h"
#include "brask/detectors/goal_drift.h"
#include "brask/detectors/hallucination.h"
#include "brask/detectors/loop_detector.h"
#include "brask/detectors/model_mismatch.h"
#include "brask/detectors/output_degradation.h"
#include "brask/detectors/prompt_injection.h"
#include "brask/detectors/resource_exhaustion.h"
#include "brask/detectors/runaway_cost.h"
#include "brask/detectors/secret_leak.h"
#include "brask/detectors/stale_context.h"
#include "brask/detectors/variety_collapse.h"
#include "brask/harness/event_bus.h"
#include "brask/observers/accuracy_watcher.h"
#include "brask/observers/comm_watcher.h"
#include "brask/observers/compliance_watcher.h"
#include "brask/observers/context_quality_watcher.h"
#include "brask/observers/cost_watcher.h"
#include "brask/observers/diversity_watcher.h"
#include "brask/observers/latency_watcher.h"
#include "brask/observers/memory_watcher.h"
#include "brask/observers/orch_watcher.h"
#include "brask/observers/reliability_watcher.h"
#include "brask/observers/security_watcher.h"
#include "brask/observers/signals_watcher.h"
#include "brask/observers/token_watcher.h"
#include "brask/strategies/circuit_break.h"
#include "brask/strategies/compact.h"
#include "brask/strategies/degrade.h"
#include "brask/strategies/diversify.h"
#include "brask/strategies/escalate.h"
#include "brask/strategies/fork.h"
#include "brask/strategies/interject.h"
#include "brask/strategies/isolate.h"
#include "brask/strategies/nudge.h"
#include "brask/strategies/pause.h"
#include "brask/strategies/quarantine.h"
#include "brask/strategies/replace.h"
#include "brask/strategies/reroute.h"
#include "brask/strategies/rollback.h"

namespace brask::harness {
namespace {

// The name comes from the plugin class itself, so it is written in one place only. A plugin's
// default constructor carries its standard settings.
template <typename Base, typename Plugin>
constexpr CatalogueEntry<Base> entry() {
  // The lambda captures nothing, so it converts to the plain function pointer that CatalogueEntry
  // stores. That lets every row be built at compile time.
  return {Plugin::kName, []() -> std::shared_ptr<Base> { return std::make_shared<Plugin>(); }};
}

// CompactStrategy takes a target ratio, so it cannot go through entry(), which default-constructs.
// This maker passes the class's standard ratio instead.
std::shared_ptr<core::Strategy> make_compact() {
  return std::make_shared<strategies::CompactStrategy>(
      strategies::CompactStrategy::kStandardTargetRatio);
}

using O = core::Observer;
// std::array deduces its type and size from these initialisers, so every row must be exactly
// CatalogueEntry<O>. observer_names reports them in this order.
constexpr std::array kObservers = {
    entry<O, observers::TokenWatcher>(),          entry<O, observers::LatencyWatcher>(),
    entry<O, observers::CostWatcher>(),           entry<O, observers::AccuracyWatcher>(),
    entry<O, observers::SecurityWatcher>(),       entry<O, observers::ReliabilityWatcher>(),
    entry<O, observers::ContextQualityWatcher>(), entry<O, observers::OrchWatcher>(),
    entry<O, observers::CommWatcher>(),           entry<O, observers::ComplianceWatcher>(),
    entry<O, observers::MemoryWatcher>(),         entry<O, observers::DiversityWatcher>(),
};

// Built by name but left out of the listings, which show the twelve health dimensions: the signals
// watcher measures no dimension; it feeds the detectors from a real agent's events, and sessions
// fed from outside add it to their preset's observers.
constexpr std::array kSupplementaryObservers = {
    entry<O, observers::SignalsWatcher>(),
};
// Every event it keeps must still be in the history when the next cycle shows it.
static_assert(observers::signals::PendingRecords::kRecentEvents == EventBus::kMaxHistory);

using D = core::Detector;
// make_detector returns the first row whose name matches, so a second row with a repeated name
// could never be built.
constexpr std::array kDetectors = {
    entry<D, detectors::LoopDetector>(),
    entry<D, detectors::StaleContextDetector>(),
    entry<D, detectors::CostAnomalyDetector>(),
    entry<D, detectors::DeadlockDetector>(),
    entry<D, detectors::HallucinationDetector>(),
    entry<D, detectors::PromptInjectionDetector>(),
    entry<D, detectors::SecretLeakDetector>(),
    entry<D, detectors::VarietyCollapseDetector>(),
    entry<D, detectors::ConversationStallDetector>(),
    entry<D, detectors::GoalDriftDetector>(),
    entry<D, detectors::ModelMismatchDetector>(),
    entry<D, detectors::AccuracyRiskDetector>(),
    entry<D, detectors::RunawayCostDetector>(),
    entry<D, detectors::ResourceExhaustionDetector>(),
    entry<D, detectors::OutputDegradationDetector>(),
    entry<D, detectors::ComplianceGapDetector>(),
};

using S = core::Strategy;
// The compact row is written out by hand with &make_compact, because of its constructor argument.
// Its name still comes from the class's kName.
constexpr std::array kStrategies = {
    entry<S, strategies::NudgeStrategy>(),
    entry<S, strategies::DegradeStrategy>(),
    entry<S, strategies::ForkStrategy>(),
    CatalogueEntry<S>{strategies::CompactStrategy::kName, &make_compact},
    entry<S, strategies::DiversifyStrategy>(),
    entry<S, strategies::RerouteStrategy>(),
    entry<S, strategies::EscalateStrategy>(),
    entry<S, strategies::RollbackStrategy>(),
    entry<S, strategies::PauseStrategy>(),
    entry<S, strategies::InterjectStrategy>(),
    entry<S, strategies::QuarantineStrategy>(),
    entry<S, strategies::ReplaceStrategy>(),
    entry<S, strategies::IsolateStrategy>(),
    entry<S, strategies::CircuitBreakStrategy>(),
};

// Copies only the name views, one per row, in table order; the reserve means the vector never
// grows while filling.
template <typename Plugin>
std::vector<std::string_view> names_of(std::span<const CatalogueEntry<Plugin>> table) {
  std::vector<std::string_view> out;
  out.reserve(table.size());
  for (const auto& row : table) out.push_back(row.name);
  return out;
}

// Linear scan with exact string_view comparison, so "Loop" does not match "loop". Each hit builds
// a fresh object through the row's maker, and an unknown name gives nullptr.
template <typename Plugin>
std::shared_ptr<Plugin> make_from(std::span<const CatalogueEntry<Plugin>> table,
                                  std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return row.make();
  }
  return nullptr;
}

}  // namespace

std::span<const CatalogueEntry<core::Observer>> observer_catalogue() {
  return kObservers;
}
std::span<const CatalogueEntry<core::Detector>> detector_catalogue() {
  return kDetectors;
}
std::span<const CatalogueEntry<core::Strategy>> strategy_catalogue() {
  return kStrategies;
}

std::vector<std::string_view> observer_names() {
  return names_of(observer_catalogue());
}
std::vector<std::string_view> detector_names() {
  return names_of(detector_catalogue());
}
std::vector<std::string_view> strategy_names() {
  return names_of(strategy_catalogue());
}

core::ObserverPtr make_observer(std::string_view name) {
  if (auto listed = make_from(observer_catalogue(), name)) return listed;
  // Falls back to the supplementary table, so the signals watcher can be built by name although
  // observer_names never lists it. The span is spelled out because template deduction does not
  // apply the array-to-span conversion.
  return make_from(std::span<const CatalogueEntry<core::Observer>>(kSupplementaryObservers), name);
}
core::DetectorPtr make_detector(std::string_view name) {
  return make_from(detector_catalogue(), name);
}
core::StrategyPtr make_strategy(std::string_view name) {
  return make_from(strategy_catalogue(), name);
}

}  // namespace brask::harness
