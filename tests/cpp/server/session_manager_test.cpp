/*
 * Tests for the session manager, each run as a coroutine against a fresh store. A test first puts
 * a record into the store, then calls spawn_session with that record's id. It then checks what the
 * run left behind: the record's final state, what a subscriber received, how the intervention
 * channel answers before and after the record is erased, and what the captured log holds.
 */
#include "brask/server/session/manager.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/test_support.h"

#include "log_capture.h"

namespace brask::server::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::run;

// Builds a record wired to a fresh RunEnds, adds it under the exclusive lock and returns the
// RunEnds for the caller to pass on in SpawnOptions. emplace leaves any record already stored
// under the same id untouched.
asio::awaitable<RunEnds> insert(SessionStore store, std::string id) {
  RunEnds ends;
  auto record = SessionState::create(id, "t", "LangGraph", "nope", &ends);
  auto sessions = co_await store->lock();
  sessions->emplace(id, std::move(record));
  co_return ends;
}

TEST(SessionManager, RunRecordsOutcomeEventsAndBroadcastsEveryEvent) {
  auto store = new_store();
  const auto [state, received] =
      run([&]() -> asio::awaitable<std::pair<SessionState, std::size_t>> {
        SpawnOptions options;
        options.ends = co_await insert(store, "s1");
        EventReceiver events;
        {
          auto sessions = co_await store->lock_shared();
          // Subscribing before the run starts lets the receiver see every event the run
          // broadcasts; try_recv afterwards only drains what is already queued.
          events = sessions->at("s1").event_sender.subscribe();
        }
        co_await spawn_session(store, "s1", "t", "LangGraph", "nope", std::move(options));
        std::size_t count = 0;
        while (auto item = events.try_recv()) {
          EXPECT_TRUE(std::holds_alternative<core::SharedEvent>(*item));
          ++count;
        }
        auto sessions = co_await store->lock_shared();
        const auto& s = sessions->at("s1");
        // Copies only the fields the assertions read, while the shared lock is held, so nothing in
        // the store is touched once the lock is released.
        SessionState copy;
        copy.status = s.status;
        copy.created_at = s.created_at;
        copy.completed_at = s.completed_at;
        copy.result = s.result;
        copy.events = s.events;
        co_return std::pair{std::move(copy), count};
      }());
  EXPECT_EQ(state.status, SessionStatus::Completed);
  ASSERT_TRUE(state.result.has_value());
  EXPECT_TRUE(state.result->success);
  EXPECT_EQ(state.result->agent_id, "s1");
  ASSERT_TRUE(state.completed_at.has_value());
  EXPECT_GE(*state.completed_at, state.created_at);
  // Five turns: 22 agent events and the runtime's own start, each recorded and broadcast once.
  EXPECT_EQ(state.events->size(), 23U);
  EXPECT_EQ(received, 23U);
}

TEST(SessionManager, InterventionsReachOnlyARunningSessionAndDeleteCancelsIt) {
  auto store = new_store();
  const auto [while_running, after_delete, took] =
      run([&]() -> asio::awaitable<std::tuple<async::SendStatus, async::SendStatus,
                                              std::chrono::steady_clock::duration>> {
        SpawnOptions options;
        options.ends = co_await insert(store, "s2");
        options.turns = 1000;
        options.event_interval = 5ms;  // a run of about 20 s unless cancelled
        InterventionSender sender;
        async::Watch<bool> cancel;
        {
          auto sessions = co_await store->lock_shared();
          sender = sessions->at("s2").intervention_sender;
          cancel = sessions->at("s2").cancel_sender;
        }
        auto executor = co_await asio::this_coro::executor;
        auto finished = asio::co_spawn(
            executor, spawn_session(store, "s2", "t", "solo", "solo", std::move(options)),
            asio::use_awaitable);
        // The 100 ms wait lets the run get going, so the first send is made while it is running.
        asio::steady_timer timer(executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        const auto first = sender.try_send(core::intervention::Resume{});
        const auto start = std::chrono::steady_clock::now();
        {
          // Setting cancel and erasing the record under one exclusive lock acts as a delete; the
          // run must then finish well within the 5 s the test allows.
          auto sessions = co_await store->lock();
          cancel.set(true);
          sessions->erase("s2");
        }
        co_await std::move(finished);
        const auto took = std::chrono::steady_clock::now() - start;
        // This second send comes after the run ended and its record was erased, so it must not
        // report ok.
        co_return std::tuple{first, sender.try_send(core::intervention::Resume{}), took};
      }());
  EXPECT_EQ(while_running, async::SendStatus::ok);
  EXPECT_NE(after_delete, async::SendStatus::ok);
  EXPECT_LT(took, 5s);
}

// Client texts go into the log lines escaped and cut: a task cannot forge a line of its own, and a
// huge one does not make a huge line.
TEST(SessionManager, LoggedClientTextsAreEscapedAndCut) {
  brask::testing::CapturedLog log;
  auto store = new_store();
  const std::string forged = "fix\n2025-01-01T00:00:00.000000Z  INFO brask_server: forged";
  // A million bytes, far past the log value limit, so its logged task must carry the cut marker
  // with the whole size.
  const std::string huge(1'000'000, 'x');
  run([&]() -> asio::awaitable<int> {
    for (const auto* task : {&forged, &huge}) {
      RunEnds ends;
      auto record = SessionState::create("s", *task, "solo", "preset with spaces", &ends);
      {
        auto sessions = co_await store->lock();
        // insert_or_assign replaces the record the previous pass left under the same id "s".
        sessions->insert_or_assign("s", std::move(record));
      }
      SpawnOptions options;
      // Zero turns keep each run short; only the start line is checked.
      options.turns = 0;
      options.ends = std::move(ends);
      co_await spawn_session(store, "s", *task, "solo", "preset with spaces", std::move(options));
    }
    co_return 0;
  }());
  std::vector<std::string> starts;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    // Twice the value limit leaves room for the other fields beside a cut task.
    EXPECT_LT(line.text.size(), 2 * core::kLogValueMaxBytes);
    if (line.text.starts_with("Starting harness session")) starts.push_back(line.text);
  }
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[0],
            "Starting harness session session_id=s task=\"fix\\n2025-01-01T00:00:00.000000Z  "
            "INFO brask_server: forged\" agent_type=solo preset=\"preset with spaces\"");
  EXPECT_NE(starts[1].find("... (cut, 1000000 bytes in all)\" agent_type=solo"), std::string::npos);
}

}  // namespace
}  // namespace brask::server::session
