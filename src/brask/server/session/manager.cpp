/*
 * Runs one session with the mock agent and records how it ended. The record's broadcaster, issue
 * log and intervention log are read under a shared lock and wired into the pipeline and runtime.
 * The record is then marked Running under an exclusive lock and the creating request is signalled.
 * After that the run is awaited with no lock held, and a second exclusive lock writes the final
 * status, result and completion time. A record removed from the store in between is skipped at
 * each step rather than treated as an error.
 */
#include "brask/server/session/manager.h"

#include "brask/agent/mock_agent.h"
#include "brask/core/log.h"
#include "brask/harness/factory.h"
#include "brask/harness/frameworks.h"
#include "brask/server/texts.h"

namespace brask::server::session {
namespace {

namespace asio = boost::asio;

// Tells the creating request that the run has begun, also when it ends early.
struct RunningSignal {
  // Empty once fired, so later calls to fire() do nothing and the watch is set at most once.
  std::optional<async::Watch<bool>> watch;
  void fire() {
    if (watch) watch->set(true);
    watch.reset();
  }
  // Firing from the destructor still wakes the creating request when the coroutine leaves before
  // reaching the explicit fire().
  ~RunningSignal() { fire(); }
};

}  // namespace

asio::awaitable<void> spawn_session(SessionStore store, std::string id, std::string task,
                                    std::string agent_type, std::string preset,
                                    SpawnOptions options) {
  RunningSignal running{std::move(options.running)};
  const auto type = harness::parse_agent_type(agent_type);
  const auto bundle = harness::parse_preset(preset);

  auto agent = std::make_shared<agent::MockAgent>(id, options.turns, true, type);
  agent->with_event_interval(options.event_interval);
  auto registry =
      std::make_shared<const harness::PluginRegistry>(harness::build_registry_from_preset(bundle));

  harness::Pipeline pipeline(registry, /*dry_run=*/false);
  std::shared_ptr<EventLog> events;
  std::shared_ptr<harness::IssueLog> issues;
  std::shared_ptr<harness::InterventionLog> interventions;
  {
    // The shared pointers are copied out so that the run keeps using them after this lock is
    // released; a missing record leaves all three null and the pipeline without sinks.
    auto sessions = co_await store->lock_shared();
    const auto found = sessions->find(id);
    if (found != sessions->end()) {
      pipeline = std::move(pipeline).with_event_broadcaster(found->second.event_sender);
      events = found->second.events;
      issues = found->second.issues;
      interventions = found->second.interventions;
    }
  }
  if (issues) pipeline = std::move(pipeline).with_issue_sink(issues);
  if (interventions) pipeline = std::move(pipeline).with_intervention_sink(interventions);
  harness::Runtime runtime(std::move(pipeline), id);
  if (events) runtime = std::move(runtime).with_subscriber(event_recorder(events));
  if (options.ends.interventions) {
    runtime = std::move(runtime).with_intervention_source(std::move(*options.ends.interventions));
  }
  if (options.ends.cancel) runtime = std::move(runtime).with_cancel_signal(*options.ends.cancel);

  {
    // Running is set before the signal fires, so a request woken by it reads Running and never the
    // earlier status.
    auto sessions = co_await store->lock();
    const auto found = sessions->find(id);
    if (found != sessions->end()) {
      found->second.status = SessionStatus::Running;
      sessions->keep(found->second);
    }
  }
  // Fires even when the record was not found, as the header allows ("or found gone").
  running.fire();

  const auto log = core::logger(core::kLogSessionManager);
  log->info("{} session_id={} task={} agent_type={} preset={}", texts::kLogSessionStarting,
            core::log_value(id), core::log_value(task), core::log_value(agent_type),
            core::log_value(preset));

  // Awaited with no store lock held, so other requests can read and change the map during the
  // whole run.
  auto outcome = co_await std::move(runtime).run(task, agent);

  {
    auto sessions = co_await store->lock();
    const auto found = sessions->find(id);
    if (found != sessions->end()) {
      auto& session = found->second;
      // A runtime error always gives Failed and is logged; otherwise the harness result's success
      // flag chooses Completed or Failed.
      if (!outcome) {
        session.status = SessionStatus::Failed;
        log->error("{} session_id={} error={}", texts::kLogSessionFailed, core::log_value(id),
                   core::log_value(outcome.error().message()));
      } else {
        auto result = std::move(*outcome).into_harness_result();
        session.status = result.success ? SessionStatus::Completed : SessionStatus::Failed;
        session.result = std::move(result);
      }
      // Set on both paths, so every finished record carries a completion time.
      session.completed_at = core::utc_now();
      sessions->keep(session);
    }
  }
  log->info("{} session_id={}", texts::kLogSessionCompleted, core::log_value(id));
}

}  // namespace brask::server::session
