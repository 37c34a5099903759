/*
 * Serves the session routes: list, create, read, delete, pause and resume, plus a session's
 * issues, events and interventions. Reads go through answer_for_session or read_sessions, which
 * hold the store shared only while a callable that does not suspend builds the answer; deletion
 * takes the exclusive lock. Creation hands an "external" source to external_sessions; otherwise it
 * adds a mock record and admits its run to the runner. Event pages are built under the lock, then
 * written outside it: streamed in chunks when large, collected whole when small.
 */
#include "brask/server/routes/sessions.h"

#include <algorithm>
#include <array>

#include "brask/core/uuid.h"
#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/routes/external_sessions.h"
#include "brask/server/routes/session_answer.h"
#include "brask/server/session/listing.h"
#include "brask/server/session/manager.h"
#include "brask/server/session/otlp_sessions.h"
#include "brask/server/session/view.h"
#include "brask/server/texts.h"

namespace brask::server::routes::sessions {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kStatusChannelFull = "channel_full";
inline constexpr std::string_view kReasonUserPause = "user requested pause";
inline constexpr std::string_view kCheckpointsMessage = "Checkpoints not yet persisted to API";
inline constexpr std::string_view kNoMockBudget =
    "budget_usd and budget_tokens apply to sessions of source \"external\": the built-in agent "
    "reports no token usage";
inline constexpr std::string_view kUnknownSource =
    "unknown source: \"mock\" runs the built-in agent, \"external\" takes an agent's own events";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::SessionState;

// The answer of the pause and resume routes: `member` names the session.
asio::awaitable<Response> deliver(const AppState& state, const std::string& id, const char* member,
                                  const core::Intervention& intervention) {
  // Only NoSession becomes an error; a full channel is still answered normally, with status
  // channel_full.
  const auto delivery = co_await session::send_intervention(state.sessions, id, intervention);
  if (delivery == session::Delivery::NoSession) co_return session_not_found();
  const bool sent = delivery == session::Delivery::Sent;
  co_return Response::json(
      json{{member, id}, {"status", sent ? texts::kStatusOk : texts::kStatusChannelFull}});
}

// {"error": "session not found", "session_id": id} with status 404: the answer of the routes
// that read one session's records.
Response no_such_session(const std::string& id) {
  // Unlike session_not_found, this answer carries the id and an explicit 404.
  return Response::json(json{{"error", texts::kSessionNotFound}, {"session_id", id}}, 404);
}

using Page = session::EventsPage;

// Pages of events weighing more than this are streamed a chunk at a time instead of being written
// whole first: a session may hold tens of megabytes of events.
constexpr std::size_t kStreamedPageBytes = std::size_t{1} << 20;
// 1 << 20 is 1 MiB and 64 << 10 is 64 KiB, so a 3 MiB page goes out in about 48 sends. A chunk can
// pass 64 KiB by at most one event's text, because the size is checked after each append.
constexpr std::size_t kPageChunkBytes = std::size_t{64} << 10;

// Writes the page's answer to `sink` in chunks of about kPageChunkBytes.
asio::awaitable<void> write_events_page(http::EventSink& sink, std::shared_ptr<const Page> page) {
  // The head opens the text, the events follow joined by commas, and the tail closes it.
  std::string chunk = session::events_page_head(*page);
  bool first = true;
  for (const auto& event : page->events) {
    const auto text = session::event_page_text(*event);
    // Events with no page text are skipped before the comma is written, so no empty slot or
    // doubled comma appears.
    if (!text) continue;
    if (!first) chunk += ',';
    first = false;
    chunk += *text;
    // A failed send ends the writing at once, without the tail.
    if (chunk.size() >= kPageChunkBytes) {
      const bool sent = co_await sink.send(chunk);
      if (!sent) co_return;
      chunk.clear();
    }
  }
  chunk += session::events_page_tail(*page);
  // The last send's result is not checked because nothing follows it.
  co_await sink.send(chunk);
}

// Collects what is written to it, for an answer held whole.
class WholeText final : public http::EventSink {
 public:
  // This send never fails, so writing into WholeText always reaches the tail.
  asio::awaitable<bool> send(const std::string& chunk) override {
    text += chunk;
    co_return true;
  }
  std::string text;
};

// Answers `view(record, limit)` for the session named in the path, with the query's `limit`.
template <typename View>
asio::awaitable<Response> limited_view(const AppState& state, Context& context, View view) {
  // A malformed limit is answered with the reader's error before any lock is taken; an absent one
  // is passed to the view as empty.
  const auto limit = http::read_query_count(context.request, "limit");
  if (!limit) co_return limit.error();
  const auto& id = context.params.at("id");
  // Both lambdas capture by reference; they run before this coroutine returns, while
  // answer_for_session holds the store shared.
  const auto found = [&](const SessionState& record) {
    return Response::json(view(record, *limit));
  };
  const auto missing = [&id] { return no_such_session(id); };
  co_return co_await answer_for_session(state, id, found, missing);
}

// The source filter accepts only these three names; any other value is rejected by
// read_query_choice.
constexpr std::array<std::string_view, 3> kSourceNames = {
    texts::kSourceMock, texts::kSourceExternal, session::kOtlpSource};

// The list's filters and page from the query; 400 for a value that is none of its kind.
http::Read<session::ListQuery> read_list_query(const http::Request& request) {
  // Filters are read in order and the first bad one ends the read with its error. Absent status,
  // text, limit and offset filters leave the ListQuery defaults in place.
  session::ListQuery query;
  const auto status = http::read_query_choice(request, "status", session::kStatusTexts);
  if (!status) return std::unexpected(status.error());
  if (*status) query.status = session::status_from_text(**status);
  const auto source = http::read_query_choice(request, "source", kSourceNames);
  if (!source) return std::unexpected(source.error());
  query.source = *source;
  // agent and q are free text, taken as given when present.
  auto texts = http::read_query_fields(request, {"agent", "q"});
  if (!texts) return std::unexpected(std::move(texts.error()));
  if (const auto agent = texts->find("agent"); agent != texts->end()) query.agent = agent->second;
  if (const auto text = texts->find("q"); text != texts->end()) query.text = text->second;
  const auto has_issues = http::read_query_flag(request, "has_issues");
  if (!has_issues) return std::unexpected(has_issues.error());
  query.has_issues = *has_issues;
  const auto limit = http::read_query_count(request, "limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) query.limit = **limit;
  const auto offset = http::read_query_count(request, "offset");
  if (!offset) return std::unexpected(offset.error());
  if (*offset) query.offset = **offset;
  return query;
}

}  // namespace

asio::awaitable<Response> list(const AppState& state, Context& context) {
  auto query = read_list_query(context.request);
  if (!query) co_return std::move(query.error());
  // The listing is built under the shared lock, and the JSON answer is made after read_sessions
  // has released it.
  const auto listing = [&query](const session::SessionMap& sessions) {
    return session::list_sessions(sessions, *query);
  };
  auto answer = co_await read_sessions(state, listing);
  co_return Response::json(std::move(answer));
}

asio::awaitable<Response> create(const AppState& state, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // A body without a source creates a mock session.
  const auto source = http::text_member(*body, "source", texts::kSourceMock);
  if (source == texts::kSourceExternal) {
    auto creating = external_sessions::create(state, *body);  // named: no temporary across it
    co_return co_await std::move(creating);
  }
  if (source != texts::kSourceMock) {
    co_return Response::json(json{{"error", texts::kUnknownSource}}, 400);
  }
  // Only the presence of a budget member is checked, whatever its value; the first one found is
  // named in the 400.
  for (const char* member : {"budget_usd", "budget_tokens"}) {
    if (http::find_member(*body, member) != nullptr) {
      co_return Response::json(json{{"error", texts::kNoMockBudget}, {"member", member}}, 400);
    }
  }
  session::SpawnOptions options;
  const auto task = http::text_member(*body, "task", texts::kDefaultTask);
  const auto agent_type = http::text_member(*body, "agent_type", texts::kDefaultPreset);
  const auto preset = http::text_member(*body, "preset", texts::kDefaultPreset);
  // clamped_member receives the bounds and the fallback: turns between 0 and kMaxTurns with
  // kDefaultTurns, and event_interval_ms between 0 and kMaxEventIntervalMs with 0.
  options.turns =
      http::clamped_member(*body, "turns", 0, session::kMaxTurns, session::kDefaultTurns);
  options.event_interval = std::chrono::milliseconds(
      http::clamped_member(*body, "event_interval_ms", 0, session::kMaxEventIntervalMs, 0));

  const auto id = core::new_uuid_text();
  auto record = SessionState::create(id, task, agent_type, preset, &options.ends);
  auto adding = session::add_session(state.sessions, std::move(record));  // named, as above
  const auto added = co_await std::move(adding);
  // A refused add is answered as a full store, carrying the add error's message.
  if (!added) {
    co_return external_sessions::refused(
        session::FeedError{session::FeedRefusal::StoreFull, added.error().message()});
  }
  // The run goes to the session runner: at once, or pending until an earlier run has ended. A
  // started session is answered once it is marked running, a waiting one at once.
  async::Watch<bool> running(false);
  options.running = running;
  auto run =
      session::spawn_session(state.sessions, id, task, agent_type, preset, std::move(options));
  const bool started = state.runs->admit(std::move(run));
  if (started) {
    const auto is_running = [](bool value) { return value; };
    co_await running.wait_until(is_running);
  }
  // The status comes from what admit returned, not from reading the record back.
  const auto status = started ? session::SessionStatus::Running : session::SessionStatus::Pending;
  co_return Response::json(json{{"id", id},
                                {"status", session::status_text(status)},
                                {"task", task},
                                {"agent_type", agent_type},
                                {"preset", preset}});
}

asio::awaitable<Response> get(const AppState& state, Context& context) {
  const auto& id = context.params.at("id");
  const auto detail = [](const SessionState& record) {
    return Response::json(session::detail_json(record));
  };
  const auto missing = [&id] {
    // This answer names the session under "id" rather than "session_id" and sets no explicit 404,
    // unlike no_such_session.
    return Response::json(json{{"error", texts::kSessionNotFound}, {"id", id}});
  };
  co_return co_await answer_for_session(state, id, detail, missing);
}

asio::awaitable<Response> remove(const AppState& state, Context& context) {
  const auto& id = context.params.at("id");
  {
    // The exclusive lock covers signalling, erasing and forgetting together, so no reader sees the
    // record part-way removed. cancel_sender is set while the record is still reachable.
    auto sessions = co_await state.sessions->lock();
    const auto found = sessions->find(id);
    if (found != sessions->end()) {
      found->second.cancel_sender.set(true);
      sessions->erase(found);
      sessions->forget(id);
    }
  }
  // Its calls waiting for a person are let go ("ask" at the assistant's terminal).
  state.approvals->drop_session(id);
  // The answer names the id whether or not a session existed, so deleting twice gives the same
  // answer.
  co_return Response::json(json{{"deleted", id}});
}

asio::awaitable<Response> pause(const AppState& state, Context& context) {
  // Each pause carries a fresh UUID along with the fixed user-pause reason.
  core::Intervention pause =
      core::intervention::Pause{std::string(texts::kReasonUserPause), core::Uuid::new_v4()};
  co_return co_await deliver(state, context.params.at("id"), "paused", pause);
}

asio::awaitable<Response> resume(const AppState& state, Context& context) {
  core::Intervention resume = core::intervention::Resume{};
  co_return co_await deliver(state, context.params.at("id"), "resumed", resume);
}

asio::awaitable<Response> issues(const AppState& state, Context& context) {
  const auto limit = http::read_query_count(context.request, "limit");
  if (!limit) co_return limit.error();
  const auto& id = context.params.at("id");
  const auto found = [&](const SessionState& record) {
    return Response::json(session::issues_json(record, *limit));
  };
  // Here the missing answer keeps the shape of a found one, with an empty issues list, and adds
  // the error.
  const auto missing = [&id] {
    return Response::json(
        json{{"session_id", id}, {"issues", json::array()}, {"error", texts::kSessionNotFound}});
  };
  co_return co_await answer_for_session(state, id, found, missing);
}

asio::awaitable<Response> recorded_events(const AppState& state, Context& context) {
  const auto limit = http::read_query_count(context.request, "limit");
  if (!limit) co_return limit.error();
  const auto after = http::read_query_count(context.request, "after");
  if (!after) co_return after.error();
  const auto& id = context.params.at("id");
  // The page is copied into a shared const Page while the store is held, so nothing points into
  // the map once the lock is released. nullptr marks a missing session.
  const auto read = [&](const session::SessionMap& sessions) -> std::shared_ptr<const Page> {
    const auto found = sessions.find(id);
    if (found == sessions.end()) return nullptr;
    return std::make_shared<const Page>(session::events_page(found->second, *after, *limit));
  };
  auto page = co_await read_sessions(state, read);
  if (!page) co_return no_such_session(id);
  // Above kStreamedPageBytes (1 MiB) the page is streamed to the connection by write_events_page.
  // Smaller pages are written into WholeText and sent as one body.
  if (page->bytes > kStreamedPageBytes) {
    co_return Response::streamed(texts::kTypeJson, write_events_page, std::move(page));
  }
  // The same writer fills the buffer, so both paths produce the same text.
  WholeText whole;
  auto writing = write_events_page(whole, std::move(page));  // named: no temporary across it
  co_await std::move(writing);
  // The body is already finished JSON text, so the answer is assembled by hand with the JSON
  // content type.
  Response answer;
  answer.content_type = texts::kTypeJson;
  answer.body = std::move(whole.text);
  co_return answer;
}

asio::awaitable<Response> interventions(const AppState& state, Context& context) {
  // The view gets the record and the optional limit, so the newest limit of each kind is kept, or
  // all of them when no limit is given.
  auto viewing = limited_view(state, context, session::interventions_json);  // no temporary
  co_return co_await std::move(viewing);
}

asio::awaitable<Response> checkpoints(const AppState&, Context&) {
  // Nothing is read from the session: the list is always empty, with a message saying so.
  co_return Response::json(
      json{{"checkpoints", json::array()}, {"message", texts::kCheckpointsMessage}});
}

}  // namespace brask::server::routes::sessions
