#include "brask/server/session/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brask/core/capped_log.h"
#include "brask/harness/external_session.h"
#include "brask/server/session/external.h"
#include "brask/server/session/view.h"

namespace brask::server::session {
namespace {

using core::CappedLog;
using harness::IssueLog;

core::SharedEvent thinking() {
  return std::make_shared<const core::AgentEvent>(core::event::ThinkingStart{"a", core::utc_now()});
}

// A long session keeps its newest events and counts the ones it let go; the detail view says so.
TEST(EventLog, KeepsTheNewestEventsAndCountsTheDropped) {
  auto record = SessionState::create("s", "t", "solo", "solo");
  EXPECT_EQ(detail_json(record).at("dropped_event_count"), 0);
  std::vector<core::SharedEvent> appended;
  for (std::size_t i = 0; i < kMaxRecordedEvents + 5; ++i) {
    appended.push_back(thinking());
    record.events->append(appended.back());
  }
  EXPECT_EQ(record.events->size(), kMaxRecordedEvents);
  EXPECT_EQ(record.events->dropped(), 5U);
  const auto kept = record.events->snapshot();
  ASSERT_EQ(kept.size(), kMaxRecordedEvents);
  EXPECT_EQ(kept.front(), appended[5]);
  EXPECT_EQ(kept.back(), appended.back());
  const auto detail = detail_json(record);
  EXPECT_EQ(detail.at("event_count"), kMaxRecordedEvents);
  EXPECT_EQ(detail.at("dropped_event_count"), 5);
}

// Appends in batches of the given sizes; what is kept (oldest first) and what is counted as let go.
TEST(CappedLog, KeepsTheNewestInOrderAndCountsWhatItLetGo) {
  struct Case {
    std::size_t capacity;
    std::vector<std::size_t> batches;
    std::vector<int> kept;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {3, {}, {}, 0},
      {3, {2}, {0, 1}, 0},
      {3, {3}, {0, 1, 2}, 0},
      {3, {1, 1, 1, 1, 1}, {2, 3, 4}, 2},
      {3, {2, 5}, {4, 5, 6}, 4},
      {1, {4}, {3}, 3},
      {0, {2, 1}, {}, 3},
  };
  for (const auto& c : cases) {
    CappedLog<int> log(c.capacity);
    int next = 0;
    for (const auto batch : c.batches) {
      std::vector<int> items;
      for (std::size_t i = 0; i < batch; ++i) items.push_back(next++);
      // Single items through append, larger batches through append_all: both must agree.
      if (items.size() == 1) {
        log.append(items.front());
      } else {
        log.append_all(items);
      }
    }
    EXPECT_EQ(log.snapshot(), c.kept) << "capacity " << c.capacity;
    EXPECT_EQ(log.size(), c.kept.size()) << "capacity " << c.capacity;
    EXPECT_EQ(log.dropped(), c.dropped) << "capacity " << c.capacity;
  }
}

// Items weigh their own value; the byte limit lets the oldest go, but never the newest item.
struct OwnWeight {
  std::size_t operator()(int item) const { return static_cast<std::size_t>(item); }
};

TEST(CappedLog, KeepsTheWeightWithinItsLimitAndTheNewestItemWhatever) {
  struct Case {
    std::size_t max_bytes;
    std::vector<int> appended;
    std::vector<int> kept;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {10, {3, 3, 3}, {3, 3, 3}, 9}, {10, {3, 3, 3, 3}, {3, 3, 3}, 9}, {10, {4, 4, 9}, {9}, 9},
      {10, {4, 40}, {40}, 40},  // alone over the limit: kept until the next comes
      {10, {40, 1, 2}, {1, 2}, 3},
  };
  for (const auto& c : cases) {
    CappedLog<int, OwnWeight> log(100);
    log.limit_bytes(c.max_bytes);
    for (const auto item : c.appended) log.append(item);
    EXPECT_EQ(log.snapshot(), c.kept) << c.max_bytes;
    EXPECT_EQ(log.bytes(), c.bytes);
    EXPECT_EQ(log.dropped(), c.appended.size() - c.kept.size());
  }
  // A limit set later applies at once.
  CappedLog<int, OwnWeight> log(100);
  log.append_all(std::vector<int>{5, 5, 5, 5});
  log.limit_bytes(12);
  EXPECT_EQ(log.snapshot(), (std::vector<int>{5, 5}));
  EXPECT_EQ(log.dropped(), 2U);
}

// Items are numbered from 1 over the log's life: a reader asks for what came after the last one it
// saw and learns from `first` where the items given begin, also once older ones were let go.
TEST(CappedLog, GivesTheItemsAfterANumber) {
  CappedLog<int> log(4);
  log.append_all(std::vector<int>{1, 2, 3, 4, 5, 6});  // 1 and 2 let go
  struct Case {
    std::uint64_t after;
    std::optional<std::size_t> limit;
    std::vector<int> items;
    std::uint64_t first;
  };
  const std::vector<Case> cases = {
      {0, {}, {3, 4, 5, 6}, 3}, {2, {}, {3, 4, 5, 6}, 3}, {3, {}, {4, 5, 6}, 4}, {3, 2, {4, 5}, 4},
      {6, {}, {}, 7},           {99, {}, {}, 7},          {0, 0, {}, 3},
  };
  for (const auto& c : cases) {
    const auto slice = log.after(c.after, c.limit);
    EXPECT_EQ(slice.items, c.items) << c.after;
    EXPECT_EQ(slice.first, c.first) << c.after;
    EXPECT_EQ(slice.kept, 4U);
    EXPECT_EQ(slice.dropped, 2U);
  }
  const auto newest = log.newest(2);
  EXPECT_EQ(newest.items, (std::vector<int>{5, 6}));
  EXPECT_EQ(newest.first, 5U);
}

// A session's events are kept within its byte budget once the store admits it; what a text
// weighs counts, so a few large events take the room of many small ones.
TEST(EventLog, KeepsTheBudgetOfItsStore) {
  SessionMap sessions(10, RecordLimits{.max_event_bytes = 100'000, .max_text_bytes = 1'000});
  auto record = SessionState::create("s", "t", "solo", "solo");
  const auto events = record.events;
  ASSERT_TRUE(sessions.admit(std::move(record)));
  EXPECT_EQ(events->max_text_bytes(), 1'000U);
  for (int i = 0; i < 10; ++i) {
    events->append(std::make_shared<const core::AgentEvent>(
        core::event::OutputComplete{"a", std::string(30'000, 'x'), core::utc_now()}));
  }
  EXPECT_EQ(events->size(), 3U);
  EXPECT_EQ(events->dropped(), 7U);
  EXPECT_LE(events->bytes(), 100'000U);
  EXPECT_GT(events->bytes(), 90'000U);
}

// What a log lets go is freed, not held anywhere: a long session's memory stays bounded.
TEST(CappedLog, FreesWhatItLetsGo) {
  EventLog log(2);
  std::weak_ptr<const core::AgentEvent> first;
  {
    auto event = thinking();
    first = event;
    log.append(std::move(event));
  }
  log.append(thinking());
  EXPECT_FALSE(first.expired());
  log.append(thinking());
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(log.dropped(), 1U);

  IssueLog issues(1);
  std::vector<core::DetectedIssue> found(3);
  for (std::size_t i = 0; i < found.size(); ++i) found[i].description = std::to_string(i);
  issues.on_issues(found);
  ASSERT_EQ(issues.snapshot().size(), 1U);
  EXPECT_EQ(issues.snapshot().front().description, "2");
  EXPECT_EQ(issues.dropped(), 2U);
}

// A record of the given status, created `age` seconds before a fixed instant.
SessionState record(const std::string& id, SessionStatus status, int age) {
  auto state = SessionState::create(id, "t", "solo", "solo");
  state.status = status;
  state.created_at = core::Timestamp{} + std::chrono::hours(1) - std::chrono::seconds(age);
  return state;
}

std::vector<std::string> ids(const SessionMap& sessions) {
  std::vector<std::string> out;
  for (const auto& [id, state] : sessions) out.push_back(id);
  return out;
}

// Making room lets go of finished sessions only, the one created first before the others,
// whatever order they were added in; the record let go is handed back, not dropped under the lock.
TEST(SessionMap, MakesRoomByLettingGoOfTheOldestFinishedSession) {
  SessionMap sessions(4);
  ASSERT_TRUE(sessions.admit(record("live-oldest", SessionStatus::Running, 50)));
  ASSERT_TRUE(sessions.admit(record("done-newer", SessionStatus::Completed, 10)));
  ASSERT_TRUE(sessions.admit(record("done-older", SessionStatus::Failed, 20)));
  ASSERT_TRUE(sessions.admit(record("pending", SessionStatus::Pending, 40)));
  EXPECT_EQ(sessions.evicted(), 0U);

  auto admitted = sessions.admit(record("new-1", SessionStatus::Pending, 0));
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->size(), 1U);
  EXPECT_EQ(admitted->front().key(), "done-older");
  EXPECT_EQ(ids(sessions),
            (std::vector<std::string>{"done-newer", "live-oldest", "new-1", "pending"}));

  admitted = sessions.admit(record("new-2", SessionStatus::Running, 0));
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->size(), 1U);
  EXPECT_EQ(admitted->front().key(), "done-newer");
  EXPECT_EQ(sessions.size(), 4U);
  EXPECT_EQ(sessions.evicted(), 2U);

  // Every kept session is live now: refused, and nothing changes.
  const auto before = ids(sessions);
  const auto refused = sessions.admit(record("new-3", SessionStatus::Pending, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().limit, 4U);
  EXPECT_NE(refused.error().message().find("at most 4 sessions"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(ids(sessions), before);
  EXPECT_EQ(sessions.evicted(), 2U);
  EXPECT_FALSE(sessions.admit(record("new-4", SessionStatus::Pending, 0)));
  EXPECT_EQ(sessions.refused_in_a_row(), 2U);

  // An id already kept keeps its session, full or not, and lets nothing go.
  sessions.at("pending").task = "kept";
  admitted = sessions.admit(record("pending", SessionStatus::Completed, 0));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->empty());
  EXPECT_EQ(sessions.at("pending").task, "kept");
  EXPECT_EQ(sessions.at("pending").status, SessionStatus::Pending);

  // One finishes: the next new session takes its place, and the refusals are over.
  sessions.at("new-1").status = SessionStatus::Completed;
  admitted = sessions.admit(record("new-5", SessionStatus::Pending, 0));
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->size(), 1U);
  EXPECT_EQ(admitted->front().key(), "new-1");
  EXPECT_EQ(sessions.refused_in_a_row(), 0U);
  EXPECT_EQ(sessions.evicted(), 3U);
}

// Which statuses a full store may let go of to make room.
TEST(SessionMap, LetsGoOfCompletedFailedAndCancelledOnly) {
  const std::vector<std::pair<SessionStatus, bool>> cases = {
      {SessionStatus::Pending, false}, {SessionStatus::Running, false},
      {SessionStatus::Paused, false},  {SessionStatus::Completed, true},
      {SessionStatus::Failed, true},   {SessionStatus::Cancelled, true},
  };
  for (const auto& [status, let_go] : cases) {
    SessionMap sessions(1);
    ASSERT_TRUE(sessions.admit(record("old", status, 10)));
    const auto admitted = sessions.admit(record("new", SessionStatus::Pending, 0));
    EXPECT_EQ(admitted.has_value(), let_go) << status_text(status);
    EXPECT_EQ(sessions.contains("old"), !let_go) << status_text(status);
    EXPECT_EQ(sessions.contains("new"), let_go) << status_text(status);
    EXPECT_EQ(sessions.evicted(), let_go ? 1U : 0U) << status_text(status);
  }
}

// A session fed from outside, created `age` seconds before a fixed instant, whose last feed was
// `quiet` long ago.
SessionState fed_from_outside(const std::string& id, int age, std::chrono::seconds quiet,
                              boost::asio::io_context& context) {
  RunEnds ends;
  auto state = SessionState::create(id, "t", "external", "solo", &ends);
  state.status = SessionStatus::Running;
  state.created_at = core::Timestamp{} + std::chrono::hours(1) - std::chrono::seconds(age);
  auto session = harness::ExternalSession::create({.task = "t"});
  state.external = std::make_shared<ExternalRun>(
      std::move(*session), std::move(*ends.interventions), context.get_executor(), state);
  state.external->mark_fed(std::chrono::steady_clock::now() - quiet);
  return state;
}

// When no session has finished, a full store lets go of the live sessions fed from outside, the
// one fed least recently first: an agent that stopped reporting holds no room. Runs of the
// built-in agent are never let go.
TEST(SessionMap, MakesRoomByLettingGoOfTheSessionFedLeastRecently) {
  boost::asio::io_context context;
  SessionMap sessions(3);
  ASSERT_TRUE(sessions.admit(record("mock", SessionStatus::Running, 50)));
  ASSERT_TRUE(sessions.admit(fed_from_outside("quiet-long", 10, std::chrono::hours(2), context)));
  ASSERT_TRUE(sessions.admit(fed_from_outside("fed-lately", 40, std::chrono::seconds(1), context)));

  auto admitted = sessions.admit(record("new-1", SessionStatus::Running, 0));
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->size(), 1U);
  EXPECT_EQ(admitted->front().key(), "quiet-long");
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{"fed-lately", "mock", "new-1"}));

  // A finished session goes before any live one.
  sessions.at("mock").status = SessionStatus::Completed;
  admitted = sessions.admit(record("new-2", SessionStatus::Running, 0));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->front().key(), "mock");

  admitted = sessions.admit(record("new-3", SessionStatus::Running, 0));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->front().key(), "fed-lately");
  EXPECT_EQ(sessions.evicted(), 3U);
  // Only runs of the built-in agent are left.
  EXPECT_FALSE(sessions.admit(record("new-4", SessionStatus::Running, 0)));
}

// A store given no room at all still keeps one session.
TEST(SessionMap, KeepsAtLeastOneSession) {
  SessionMap sessions(0);
  EXPECT_EQ(sessions.limit(), 1U);
  EXPECT_TRUE(sessions.admit(record("a", SessionStatus::Running, 0)));
  EXPECT_FALSE(sessions.admit(record("b", SessionStatus::Running, 0)));
  EXPECT_EQ(SessionMap().limit(), kMaxSessions);
}

}  // namespace
}  // namespace brask::server::session
