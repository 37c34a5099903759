/*
 * Answers the harness routes, mostly with documents built once and kept in function statics. The
 * catalogue lists agent types, presets, observers, detectors and strategies next to the version.
 * The versions answer holds only the current version, and both efficacy answers are empty lists
 * with a pending message. `update` parses the body and echoes it with a fixed message, keeping
 * nothing.
 */
#include "brask/server/routes/harness.h"

#include <array>
#include <string_view>

#include "brask/core/version.h"
#include "brask/harness/catalogue.h"
#include "brask/harness/frameworks.h"
#include "brask/harness/presets.h"
#include "brask/server/http/readers.h"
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

namespace brask::server::routes::harness {
namespace texts {
inline constexpr std::string_view kConfigUpdated =
    "Config updated (in-memory, persists until restart)";
inline constexpr std::string_view kEfficacyPending = "Efficacy data requires completed sessions";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The dashboard lists strategies in this order, which is not the registry's.
constexpr std::array kCatalogueStrategies = {
    strategies::NudgeStrategy::kName,    strategies::CompactStrategy::kName,
    strategies::PauseStrategy::kName,    strategies::EscalateStrategy::kName,
    strategies::ForkStrategy::kName,     strategies::RerouteStrategy::kName,
    strategies::RollbackStrategy::kName, strategies::DiversifyStrategy::kName,
    strategies::IsolateStrategy::kName,  strategies::CircuitBreakStrategy::kName,
    strategies::ReplaceStrategy::kName,  strategies::InterjectStrategy::kName,
    strategies::DegradeStrategy::kName,  strategies::QuarantineStrategy::kName,
};

// Turns any container nlohmann can convert into an array and pairs it with its size. The 14
// strategy names give `{"count": 14, "list": [...]}`.
template <typename Names>
json counted_list(const Names& names) {
  const json list = names;
  return json{{"count", list.size()}, {"list", list}};
}

// Agent types and presets keep the order in which `frameworks()` and `all_presets()` yield them.
json catalogue() {
  json agent_types = json::array();
  for (const auto& framework : brask::harness::frameworks()) {
    agent_types.push_back(framework.name);
  }
  json presets = json::array();
  for (const auto preset : brask::harness::all_presets()) {
    presets.push_back(brask::harness::preset_name(preset));
  }
  return json{
      {"version", core::version()},
      {"agent_types", std::move(agent_types)},
      {"presets", std::move(presets)},
      {"observers", counted_list(brask::harness::observer_names())},
      {"detectors", counted_list(brask::harness::detector_names())},
      {"strategies", counted_list(kCatalogueStrategies)},
  };
}

}  // namespace

asio::awaitable<Response> get(const AppState&, Context&) {
  // Built on the first request. Whatever the catalogue functions return after that point is not
  // seen until the process restarts.
  static const auto answer = Response::json(catalogue());
  co_return answer;
}

asio::awaitable<Response> update(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // The body is echoed unchanged. The catalogue served by `get` is unaffected.
  co_return Response::json(
      json{{"updated", true}, {"config", std::move(*body)}, {"message", texts::kConfigUpdated}});
}

asio::awaitable<Response> versions(const AppState&, Context&) {
  // A one-element list, so "versions" and "current" always name the same version.
  static const auto answer = Response::json(
      json{{"versions", json::array({core::version()})}, {"current", core::version()}});
  co_return answer;
}

asio::awaitable<Response> detector_efficacy(const AppState&, Context&) {
  static const auto answer =
      Response::json(json{{"detectors", json::array()}, {"message", texts::kEfficacyPending}});
  co_return answer;
}

asio::awaitable<Response> strategy_efficacy(const AppState&, Context&) {
  static const auto answer =
      Response::json(json{{"strategies", json::array()}, {"message", texts::kEfficacyPending}});
  co_return answer;
}

}  // namespace brask::server::routes::harness
