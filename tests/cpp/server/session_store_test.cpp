#include "brask/server/session/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brask/server/session/capped_log.h"
#include "brask/server/session/view.h"

namespace brask::server::session {
namespace {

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
