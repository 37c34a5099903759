#include "brask/observers/event_memo.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "observers/event_builders.h"

namespace brask::observers {
namespace {

using namespace test;  // NOLINT: event makers

std::vector<core::SharedEvent> events(std::size_t count) {
  std::vector<core::SharedEvent> made;
  for (std::size_t i = 0; i < count; ++i) {
    made.push_back(std::make_shared<const core::AgentEvent>(output(std::to_string(i))));
  }
  return made;
}

// What a walk finds for each event of `history` (every other one when `odd_only`): the kept
// value, or -1.
std::vector<int> walked(const EventMemo<int>& memo, const std::vector<core::SharedEvent>& history,
                        bool odd_only = false) {
  // Kinds that alternate, so that a walk can be asked for every other event.
  std::vector<core::EventKind> kinds;
  for (std::size_t i = 0; i < history.size(); ++i) {
    kinds.push_back(i % 2 == 0 ? core::EventKind::OutputComplete : core::EventKind::ThinkingStart);
  }
  std::vector<int> found;
  std::vector<std::size_t> indexes;
  memo.walk(
      core::CycleHistory{history, kinds},
      [&](core::EventKind kind) { return !odd_only || kind == core::EventKind::ThinkingStart; },
      [&](std::size_t index, const core::AgentEvent& event, const int* known) {
        EXPECT_EQ(&event, history[index].get());
        indexes.push_back(index);
        found.push_back(known != nullptr ? *known : -1);
      });
  std::vector<std::size_t> expected;
  for (std::size_t i = odd_only ? 1 : 0; i < history.size(); i += odd_only ? 2 : 1) {
    expected.push_back(i);
  }
  EXPECT_EQ(indexes, expected);  // the wanted events, each once, in order
  return found;
}

// A walk finds what was kept for each event, whether the history is the newest stretch of what
// was handed over (a pipeline's case) or holds events never handed over, anywhere.
TEST(EventMemo, AWalkFindsWhatWasKeptForEachEventOfTheHistory) {
  const auto e = events(7);
  EventMemo<int> memo;
  for (int i = 1; i <= 5; ++i) {
    memo.keep(e[i], i == 3 ? std::nullopt : std::optional(i * 10));  // e3 says nothing
  }
  struct Case {
    std::string what;
    std::vector<core::SharedEvent> history;
    std::vector<int> found;
  };
  const std::vector<Case> cases = {
      {"the newest stretch", {e[2], e[3], e[4], e[5]}, {20, -1, 40, 50}},
      {"all of it", {e[1], e[2], e[3], e[4], e[5]}, {10, 20, -1, 40, 50}},
      {"an older stretch", {e[1], e[2]}, {10, 20}},
      {"one never handed over first", {e[0], e[1], e[2]}, {-1, 10, 20}},
      {"one never handed over between", {e[2], e[6], e[4], e[5]}, {20, -1, 40, 50}},
      {"only strangers", {e[0], e[6]}, {-1, -1}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walked(memo, c.history), c.found) << c.what;
    std::vector<int> odd;
    for (std::size_t i = 1; i < c.found.size(); i += 2) odd.push_back(c.found[i]);
    EXPECT_EQ(walked(memo, c.history, true), odd) << c.what << ", every other event";
  }
  EXPECT_EQ(memo.find(*e[4]), 40);
  EXPECT_EQ(memo.find(*e[3]), std::nullopt);
  EXPECT_EQ(memo.find(*e[0]), std::nullopt);
}

// Past its capacity the oldest entries go; a full history of the newest events is still found.
TEST(EventMemo, KeepsTheNewestEventsPastItsCapacity) {
  constexpr auto kCapacity = EventMemo<int>::kCapacity;
  const auto e = events(kCapacity + 100);
  EventMemo<int> memo;
  for (std::size_t i = 0; i < e.size(); ++i) memo.keep(e[i], static_cast<int>(i));
  const std::vector<core::SharedEvent> newest(e.end() - 500, e.end());
  const auto found = walked(memo, newest);
  for (std::size_t i = 0; i < found.size(); ++i) {
    ASSERT_EQ(found[i], static_cast<int>(e.size() - 500 + i));
  }
  EXPECT_EQ(walked(memo, {e[99], e[100]}), (std::vector<int>{-1, 100}));
}

}  // namespace
}  // namespace brask::observers
