#include "brask/server/session/store.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brask::server::session
