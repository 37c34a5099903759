#include "brask/server/session/external.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "brask/core/event_json.h"
#include "brask/core/log.h"
#include "brask/core/uuid.h"
#include "brask/harness/frameworks.h"
#include "brask/integrations/claude_code_answer.h"
#include "brask/observers/signals/secret_scan.h"
#include "brask/server/session/event_texts.h"
#include "brask/server/texts.h"
#include "brask/store/store.h"

namespace brask::server::session {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kNotExternal =
    "session {} runs the built-in agent: only an external session takes events";
inline constexpr std::string_view kEnded = "session {} has ended: it takes no more events";
inline constexpr std::string_view kTooMany = "at most {} events per request, got {}";
inline constexpr std::string_view kCompletedThroughApi = "completed through the API";
inline constexpr std::string_view kLogExternalStarting = "Starting external session";
inline constexpr std::string_view kLogIdleEnded = "Session ended: no event for a while";
inline constexpr std::string_view kLogReopened = "Session started again after its idle end";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using Answer = std::expected<FeedAnswer, FeedError>;

std::unexpected<FeedError> refuse(FeedRefusal refusal, std::string message) {
  return std::unexpected(FeedError{refusal, std::move(message)});
}

// The external run of session `id`, taken from the store and held by handle, so that feeding it
// holds nothing of the store.
asio::awaitable<std::expected<std::shared_ptr<ExternalRun>, FeedError>> find_run(
    const SessionStore& store, const std::string& id) {
  auto sessions = co_await store->lock_shared();
  const auto found = sessions->find(id);
  if (found == sessions->end())
    co_return refuse(FeedRefusal::NoSession, std::string(texts::kSessionNotFound));
  if (!found->second.external)
    co_return refuse(FeedRefusal::NotExternal, fmt::format(texts::kNotExternal, id));
  co_return found->second.external;
}

void append(harness::FeedReport& into, harness::FeedReport from) {
  into.accepted += from.accepted;
  for (std::size_t k = 0; k < from.interventions.size(); ++k) {
    into.add(std::move(from.interventions[k]),
             k < from.advice.size() ? std::move(from.advice[k]) : std::string());
  }
  for (auto& issue : from.issues) into.issues.push_back(std::move(issue));
}

SessionStatus status_of(const harness::HarnessResult& result) {
  return result.success ? SessionStatus::Completed : SessionStatus::Failed;
}

// Closes the session (its final cycle's issues join `answer`) and gives the result to record.
// Called with the run's mutex held.
harness::HarnessResult finish(ExternalRun& run, FeedAnswer& answer) {
  append(answer.report, run.session.close());
  auto result = run.session.result();
  answer.status = status_of(result);
  return result;
}

// What a feed or a completion did on the runner's pool: the answer, and the result to record
// when it ended the session.
struct Turn {
  Answer answer;
  std::optional<harness::HarnessResult> ended;
};

// Feeds `events` to the run; the run's mutex keeps it to one feed at a time. Events after the
// agent's own end are not fed: the session ends there. Texts longer than the record takes are
// cut first.
Turn feed_now(ExternalRun& run, const std::string& id, std::vector<core::AgentEvent> events,
              const AfterFeed& after) {
  const auto end = std::ranges::find_if(
      events, [&run](const core::AgentEvent& event) { return run.session.ends_session(event); });
  if (end != events.end()) events.erase(end + 1, events.end());
  std::uint64_t cut = 0;
  for (auto& event : events) cut += cut_long_texts(event, run.events->max_text_bytes());

  Turn turn;
  FeedAnswer answer;
  std::lock_guard lock(run.mutex);
  const store::HeldWrites whole_feed;  // kept whole or not at all
  if (run.session.closed()) {
    turn.answer = refuse(FeedRefusal::Ended, fmt::format(texts::kEnded, id));
    return turn;
  }
  run.mark_fed();
  run.events->add_cut_texts(cut);
  // Sent through the API before these events: the agent hears of them first.
  while (auto sent = run.from_api.try_receive()) {
    if (std::holds_alternative<core::intervention::Resume>(*sent)) run.session.resumed();
    auto said = integrations::intervention_message(*sent);
    answer.report.add(std::move(*sent), std::move(said));
  }
  append(answer.report, run.session.feed(std::move(events)));
  if (run.session.reported_outcome()) turn.ended = finish(run, answer);
  if (after) after(run, answer);
  turn.answer = std::move(answer);
  return turn;
}

// Reads `events` (one event or an array of them, the events' JSON form) and feeds them.
Turn feed_json_now(ExternalRun& run, const std::string& id, const nlohmann::json& events) {
  if (events.is_array() && events.size() > kMaxEventsPerFeed) {
    return {refuse(FeedRefusal::TooMany,
                   fmt::format(texts::kTooMany, kMaxEventsPerFeed, events.size())),
            std::nullopt};
  }
  core::EventReadOptions options;
  options.default_agent_id = run.agent_id;
  auto read = core::events_from_json(events, options);
  if (!read) return {refuse(FeedRefusal::BadEvent, read.error().message()), std::nullopt};
  return feed_now(run, id, std::move(*read), {});
}

// Ends the run, with a `completed` event of its own when the agent reported no outcome.
Turn complete_now(ExternalRun& run) {
  Turn turn;
  FeedAnswer answer;
  std::lock_guard lock(run.mutex);
  const store::HeldWrites whole_feed;
  if (run.session.closed()) {
    answer.status = status_of(run.session.result());
    turn.answer = std::move(answer);
    return turn;
  }
  if (!run.session.reported_outcome()) {
    std::vector<core::AgentEvent> completed;
    completed.emplace_back(core::event::Completed{
        run.agent_id, std::string(texts::kCompletedThroughApi), core::utc_now()});
    append(answer.report, run.session.feed(std::move(completed)));
  }
  turn.ended = finish(run, answer);
  turn.answer = std::move(answer);
  return turn;
}

// The pipeline of a session fed from outside as `spec` asks, working on `task`.
core::Result<harness::Pipeline> pipeline_for(const ExternalSpec& spec, const std::string& task) {
  return harness::ExternalSession::make_pipeline({.task = task,
                                                  .agent_id = spec.agent_id,
                                                  .preset = harness::parse_preset(spec.preset),
                                                  .signals = true,
                                                  .root = spec.root.empty() ? "." : spec.root});
}

// The harness session of `record` around `pipeline`: what it processes is broadcast and recorded
// there, and it writes its issues and interventions to the record's logs. It feeds its `started`
// event here, so that the event is recorded before anyone can ask.
harness::ExternalSession session_for(harness::Pipeline pipeline, SessionState& record,
                                     const ExternalSpec& spec, bool quiet = false) {
  // Quiet: the session's streams saw its events already (a replay); unmuted by the caller.
  pipeline.set_broadcasting(!quiet);
  auto fed = std::move(pipeline).with_event_broadcaster(record.event_sender);
  fed.subscribe(event_recorder(record.events));
  harness::ExternalSession session(std::move(fed), spec.agent_id, record.task,
                                   {record.issues, record.interventions});
  if (spec.decides_tool_calls || spec.check_calls) session.cycle_when_tool_calls_start();
  if (spec.decides_tool_calls) session.refuse_loops_itself();
  // The record's budget: a run made again after an idle end goes on spending from it.
  if (record.budget) session.spend_within(record.budget);
  return session;
}

// Ends the run when it has had no event for `idle`.
Turn end_if_idle_now(ExternalRun& run, std::chrono::steady_clock::duration idle) {
  Turn turn;
  FeedAnswer answer;
  std::lock_guard lock(run.mutex);
  if (!run.session.closed() && std::chrono::steady_clock::now() - run.last_fed() >= idle) {
    turn.ended = finish(run, answer);
  }
  turn.answer = std::move(answer);
  return turn;
}

asio::awaitable<Turn> end_if_idle_in_turn(std::shared_ptr<ExternalRun> run,
                                          std::chrono::milliseconds idle) {
  co_return end_if_idle_now(*run, idle);
}

// The feeds above as coroutines for the runner's pool; the caller waits for them, so what they
// point at outlives the feed.
asio::awaitable<Turn> feed_json_in_turn(std::shared_ptr<ExternalRun> run, std::string id,
                                        const nlohmann::json* events) {
  co_return feed_json_now(*run, id, *events);
}

asio::awaitable<Turn> feed_in_turn(std::shared_ptr<ExternalRun> run, std::string id,
                                   std::vector<core::AgentEvent> events, const AfterFeed* after) {
  co_return feed_now(*run, id, std::move(events), *after);
}

asio::awaitable<Turn> complete_in_turn(std::shared_ptr<ExternalRun> run) {
  co_return complete_now(*run);
}

// Records the end of session `id`'s run `run` with `status`: nothing when the record holds
// another run by then (it was let go, or started again).
asio::awaitable<void> record_end(const SessionStore& store, const std::string& id,
                                 const ExternalRun* run, harness::HarnessResult result,
                                 SessionStatus status) {
  {
    auto sessions = co_await store->lock();
    const auto found = sessions->find(id);
    if (found != sessions->end() && found->second.external.get() == run) {
      found->second.status = status;
      found->second.result = std::move(result);
      found->second.completed_at = core::utc_now();
      sessions->keep(found->second);
    }
  }
  core::logger(core::kLogSessionManager)
      ->info("{} session_id={} status={}", texts::kLogSessionCompleted, core::log_value(id),
             status_text(status));
}

// Runs `feeding` on the pool of session `id`'s run and records the end it made, if any.
template <typename Feed>
asio::awaitable<Answer> feed_in_run(const SessionStore& store, const std::string& id,
                                    Feed feeding) {
  auto run = co_await find_run(store, id);
  if (!run) co_return std::unexpected(std::move(run.error()));
  auto in_turn = asio::co_spawn((*run)->worker, feeding(*run), asio::use_awaitable);
  auto fed = co_await std::move(in_turn);
  if (fed.ended) {
    const auto status = status_of(*fed.ended);
    auto recording = record_end(store, id, run->get(), std::move(*fed.ended), status);  // named
    co_await std::move(recording);
  }
  co_return std::move(fed.answer);
}

}  // namespace

asio::awaitable<std::expected<std::string, FeedError>> create_external_session(
    const SessionStore& store, Runner& runs, ExternalSpec spec) {
  auto pipeline = pipeline_for(spec, spec.task);
  if (!pipeline) co_return refuse(FeedRefusal::BadSession, pipeline.error().message());

  auto id = spec.id ? *spec.id : core::new_uuid_text();
  RunEnds ends;
  auto record = SessionState::create(id, spec.task, spec.agent_type, spec.preset, &ends);
  record.status = SessionStatus::Running;
  record.budget = spec.budget;
  record.external =
      std::make_shared<ExternalRun>(session_for(std::move(*pipeline), record, spec),
                                    std::move(*ends.interventions), runs.pool(), record);
  record.external->spec = spec;
  auto adding = add_session(store, std::move(record));  // see ensure_external_session
  const auto added = co_await std::move(adding);
  if (!added) co_return refuse(FeedRefusal::StoreFull, added.error().message());
  core::logger(core::kLogSessionManager)
      ->info("{} session_id={} task={} agent_id={} preset={}", texts::kLogExternalStarting,
             core::log_value(id), core::log_value(observers::signals::redact_secrets(spec.task)),
             core::log_value(spec.agent_id), core::log_value(spec.preset));
  co_return id;
}

asio::awaitable<std::expected<std::string, FeedError>> ensure_external_session(
    const SessionStore& store, Runner& runs, ExternalSpec spec) {
  if (spec.id) {
    bool exists = false;
    {
      auto sessions = co_await store->lock_shared();
      exists = sessions->contains(*spec.id);
    }
    if (exists) co_return *spec.id;
  }
  // The call on its own line: its by-value argument must not live across the co_await (g++ 12).
  auto created = create_external_session(store, runs, std::move(spec));
  co_return co_await std::move(created);
}

asio::awaitable<Answer> feed_external_session(const SessionStore& store, const std::string& id,
                                              const nlohmann::json& events) {
  auto feeding = feed_in_run(store, id, [&id, &events](std::shared_ptr<ExternalRun> run) {
    return feed_json_in_turn(std::move(run), id, &events);
  });
  co_return co_await std::move(feeding);
}

asio::awaitable<Answer> feed_external_events(const SessionStore& store, const std::string& id,
                                             std::vector<core::AgentEvent> events,
                                             const AfterFeed& after) {
  auto feeding = feed_in_run(store, id, [&id, &events, &after](std::shared_ptr<ExternalRun> run) {
    return feed_in_turn(std::move(run), id, std::move(events), &after);
  });
  co_return co_await std::move(feeding);
}

asio::awaitable<Answer> complete_external_session(const SessionStore& store,
                                                  const std::string& id) {
  auto completing = feed_in_run(
      store, id, [](std::shared_ptr<ExternalRun> run) { return complete_in_turn(std::move(run)); });
  co_return co_await std::move(completing);
}

}  // namespace brask::server::session

namespace brask::server::session {

asio::awaitable<bool> end_idle_session(const SessionStore& store, const std::string& id,
                                       std::shared_ptr<ExternalRun> run,
                                       std::chrono::milliseconds idle) {
  auto in_turn = asio::co_spawn(run->worker, end_if_idle_in_turn(run, idle), asio::use_awaitable);
  auto done = co_await std::move(in_turn);
  if (!done.ended) co_return false;
  core::logger(core::kLogSessionManager)
      ->info("{} session_id={} idle_seconds={}", texts::kLogIdleEnded, core::log_value(id),
             std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  auto recording = record_end(store, id, run.get(), std::move(*done.ended),
                              SessionStatus::Cancelled);  // named: no temporary across it
  co_await std::move(recording);
  co_return true;
}

asio::awaitable<std::expected<void, FeedError>> reopen_idle_session(const SessionStore& store,
                                                                    Runner& runs,
                                                                    ExternalSpec spec) {
  const auto& id = *spec.id;
  std::string task;
  {
    auto sessions = co_await store->lock_shared();
    const auto found = sessions->find(id);
    if (found == sessions->end() || !found->second.external ||
        found->second.status != SessionStatus::Cancelled) {
      co_return std::expected<void, FeedError>{};
    }
    task = found->second.task;
  }
  auto pipeline = pipeline_for(spec, task);
  if (!pipeline) co_return refuse(FeedRefusal::BadSession, pipeline.error().message());

  bool reopened = false;
  std::shared_ptr<ExternalRun> old_run;  // let go once the store is released
  {
    auto sessions = co_await store->lock();
    const auto found = sessions->find(id);
    // Checked again: another call may have started it meanwhile.
    if (found != sessions->end() && found->second.external &&
        found->second.status == SessionStatus::Cancelled) {
      auto& record = found->second;
      old_run = record.external;
      std::lock_guard run_lock(old_run->mutex);
      record.external =
          std::make_shared<ExternalRun>(session_for(std::move(*pipeline), record, spec),
                                        std::move(old_run->from_api), runs.pool(), record);
      // A stop held before the idle end still holds.
      record.external->hook = std::move(old_run->hook);
      record.external->spec = spec;
      record.status = SessionStatus::Running;
      record.completed_at.reset();
      record.result.reset();
      sessions->keep(record);
      reopened = true;
    }
  }
  if (reopened) {
    core::logger(core::kLogSessionManager)
        ->info("{} session_id={}", texts::kLogReopened, core::log_value(id));
  }
  co_return std::expected<void, FeedError>{};
}

}  // namespace brask::server::session

namespace brask::server::session {

std::string spec_text(const ExternalSpec& spec) {
  return nlohmann::json{{"agent_id", spec.agent_id},
                        {"root", spec.root},
                        {"decides_tool_calls", spec.decides_tool_calls}}
      .dump();
}

std::optional<ExternalSpec> spec_from(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ExternalSpec spec;
  try {
    spec.agent_id = j.at("agent_id").get<std::string>();
    spec.root = j.at("root").get<std::string>();
    spec.decides_tool_calls = j.at("decides_tool_calls").get<bool>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return spec;
}

core::Result<void> resume_external_run(SessionState& record, Runner& runs, ExternalSpec spec) {
  spec.id = record.id;
  spec.task = record.task;
  spec.agent_type = record.agent_type;
  spec.preset = record.preset;
  auto pipeline = pipeline_for(spec, record.task);
  if (!pipeline) return std::unexpected(pipeline.error());
  auto kept = record.events->snapshot();
  record.events->set_replaying(true);
  record.issues->set_replaying(true);
  record.interventions->set_replaying(true);
  auto session = session_for(std::move(*pipeline), record, spec, /*quiet=*/true);
  std::vector<core::AgentEvent> replayed;
  replayed.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // The new session has fed its own `started` event already.
    if (k == 0 && kept[k]->kind() == core::EventKind::Started) continue;
    replayed.push_back(*kept[k]);
  }
  // Everything the replay chose is dropped: it was sent (and kept) before the stop.
  (void)session.feed(std::move(replayed));
  session.set_broadcasting(true);
  record.events->set_replaying(false);
  record.issues->set_replaying(false);
  record.interventions->set_replaying(false);
  auto [sender, receiver] = async::make_bounded_channel<core::Intervention>(kInterventionCapacity);
  record.intervention_sender = std::move(sender);
  record.external =
      std::make_shared<ExternalRun>(std::move(session), std::move(receiver), runs.pool(), record);
  record.external->spec = std::move(spec);
  return {};
}

}  // namespace brask::server::session
