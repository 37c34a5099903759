#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/store/shared.h"
#include "brask/store/store.h"
#include "store/pg_cluster.h"
#include "store/store_fixtures.h"

namespace brask::store {
namespace {

using ::testing::HasSubstr;
using testing::row;
using testing::wait_committed;

// One cluster for the suite; each test has a database of its own.
class PostgresStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto bin = testing::PgCluster::binaries();
    if (!bin) return;
    cluster_ = new testing::PgCluster();
    if (!cluster_->start(*bin)) {
      delete cluster_;
      cluster_ = nullptr;
      started_badly_ = true;
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(started_badly_) << "the PostgreSQL cluster did not start";
    if (cluster_ == nullptr) GTEST_SKIP() << "no PostgreSQL server installed";
    database_ = "store_" + std::to_string(++databases_);
    ASSERT_TRUE(cluster_->sql("CREATE DATABASE " + database_));
  }

  std::string url() const { return cluster_->url(database_); }

  std::unique_ptr<Store> open(StoreOptions options = {}) const {
    auto opened = open_store(url(), options);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return opened ? std::move(*opened) : nullptr;
  }

  static KeptSession only(Store& store) {
    auto kept = store.load();
    EXPECT_TRUE(kept.has_value());
    EXPECT_EQ(kept ? kept->size() : 0U, 1U);
    return kept && !kept->empty() ? kept->front() : KeptSession{};
  }

  static inline testing::PgCluster* cluster_ = nullptr;
  static inline bool started_badly_ = false;
  static inline int databases_ = 0;
  std::string database_;
};

const std::vector<ListItem>& events(const KeptSession& kept) {
  return kept.lists[static_cast<std::size_t>(List::Events)];
}

TEST_F(PostgresStoreTest, WhatWasCommittedComesBackAfterReopening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->kind(), "postgresql");
    store->put_session(row("a"));
    // More statements than one round of the pipeline takes, in one group.
    {
      const HeldWrites held;
      for (std::uint64_t n = 1; n <= 1'500; ++n)
        store->append(List::Events, "a", n, "event " + std::to_string(n));
    }
    store->append(List::Decisions, "a", 1, "decision");
    auto finished = row("a", "completed");
    finished.completed_at = "2026-01-02T04:00:00Z";
    finished.result = R"({"success":true})";
    store->put_setting("registry", "[1]");
    store->put_setting("registry", "[1,2]");
    ASSERT_TRUE(wait_committed(*store, store->put_session(finished)));
    EXPECT_GT(store->figures().bytes, 0U);
  }
  auto store = open();
  ASSERT_TRUE(store);
  const auto kept = only(*store);
  EXPECT_EQ(kept.row.status, "completed");
  EXPECT_EQ(kept.row.result, R"({"success":true})");
  EXPECT_EQ(kept.row.spec, R"({"agent_id":"agent"})");
  ASSERT_EQ(events(kept).size(), 1'500U);
  EXPECT_EQ(events(kept).back().number, 1'500U);
  EXPECT_EQ(events(kept).back().body, "event 1500");
  EXPECT_EQ(kept.lists[static_cast<std::size_t>(List::Decisions)].at(0).body, "decision");
  EXPECT_EQ(store->load_settings()->at("registry"), "[1,2]");
}

TEST_F(PostgresStoreTest, AFailedStatementTakesItsWholeGroupBack) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(wait_committed(*store, store->put_session(row("a"))));
  // A row the database refuses (text that is not UTF-8) fails the commit: nothing of its group
  // is kept, and the writer is still there to say so.
  {
    const HeldWrites held;
    store->append(List::Events, "a", 1, "fine");
    store->append(List::Events, "a", 2, "bad \xff\xfe body");
  }
  EXPECT_FALSE(wait_committed(*store, store->last_ticket()));
  EXPECT_FALSE(store->writable());
  EXPECT_TRUE(events(only(*store)).empty());
}

TEST_F(PostgresStoreTest, ListsKeepTheirNewestItemsAndRetentionDeletesOldFinishedSessions) {
  StoreOptions options;
  options.max_items_per_list = 3;
  auto store = open(options);
  ASSERT_TRUE(store);
  auto old_done = row("old", "completed");
  old_done.completed_at = "2020-01-01T00:00:00Z";
  store->put_session(old_done);
  store->append(List::Events, "old", 1, "e");
  store->put_session(row("live"));
  for (std::uint64_t n = 1; n <= 7; ++n) store->append(List::Events, "live", n, std::to_string(n));
  ASSERT_TRUE(wait_committed(*store, store->last_ticket()));
  EXPECT_EQ(store->sweep(), std::vector<std::string>{"old"});
  EXPECT_EQ(store->figures().retention_removed, 1U);
  const auto kept = only(*store);
  EXPECT_EQ(kept.row.id, "live");
  ASSERT_EQ(events(kept).size(), 3U);
  EXPECT_EQ(events(kept).front().number, 5U);
}

TEST_F(PostgresStoreTest, ALostConnectionIsMadeAgainAndTheWritesGoThrough) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(wait_committed(*store, store->put_session(row("a"))));
  // The server ends every other connection to this database, the writer's among them.
  ASSERT_TRUE(
      cluster_->sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                    "datname = '" +
                    database_ + "' AND pid <> pg_backend_pid()"));
  const auto ticket = store->append(List::Events, "a", 1, "after");
  if (!wait_committed(*store, ticket)) {
    // The first try found the connection gone; a later one commits the same group.
    ASSERT_TRUE(wait_committed(*store, ticket));
  }
  EXPECT_TRUE(store->writable());
  EXPECT_EQ(events(only(*store)).at(0).body, "after");
}

// Two stores on one database stand for two servers.
TEST_F(PostgresStoreTest, ALeaseStaysWithItsHolderUntilItRunsOutOrItsAddressComesBack) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->shared(), nullptr);
  auto& a = *first->shared();
  auto& b = *second->shared();
  using std::chrono::milliseconds;
  const Lease server_a{"a", "http://10.0.0.1:3000", milliseconds(60'000)};
  const Lease server_b{"b", "http://10.0.0.2:3000", milliseconds(60'000)};
  const auto holder = [](std::expected<std::optional<Lease>, std::string> got) {
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    return got && *got ? (*got)->owner : std::string("(none)");
  };

  EXPECT_EQ(holder(a.claim("s", server_a)), "a");
  const auto held = b.claim("s", server_b);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->owner, "a");
  EXPECT_EQ((*held)->address, server_a.address);
  EXPECT_GT((*held)->left, milliseconds(50'000));
  EXPECT_EQ(holder(a.claim("s", server_a)), "a");  // its holder asks again: still its own
  EXPECT_THAT(*a.renew("a", milliseconds(60'000)), ::testing::ElementsAre("s"));

  // A new process on the holder's address: the one before it is gone.
  EXPECT_EQ(holder(b.claim("s", Lease{"a2", server_a.address, milliseconds(60'000)})), "a2");
  EXPECT_TRUE(a.renew("a", milliseconds(60'000))->empty());

  // A lease that runs out goes to whoever asks next.
  EXPECT_EQ(holder(a.claim("t", Lease{"a", server_a.address, milliseconds(1)})), "a");
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(holder(b.claim("t", server_b)), "b");
}

TEST_F(PostgresStoreTest, EveryCommitIsHeardWithTheSessionsItChanged) {
  auto writer = open();
  auto follower = open();
  ASSERT_TRUE(writer && follower);
  auto& shared = *follower->shared();
  // The first word is "everything": what was committed before listening is unknown.
  EXPECT_TRUE(shared.changes(std::chrono::milliseconds(0))->everything);
  // A store no server shares sends no word.
  ASSERT_TRUE(wait_committed(*writer, writer->put_session(row("quiet"))));
  EXPECT_TRUE(shared.changes(std::chrono::milliseconds(200))->sessions.empty());
  writer->shared()->announce_changes();

  writer->put_session(row("s"));
  writer->append(List::Events, "s", 1, "one");
  writer->append(List::Events, "s", 2, "two");
  writer->append(List::Issues, "s", 1, "issue");
  ASSERT_TRUE(wait_committed(*writer, writer->put_session(row("u"))));
  std::set<std::string> heard;
  for (int tries = 0; tries < 50 && heard.size() < 2; ++tries) {
    auto changes = shared.changes(std::chrono::milliseconds(100));
    ASSERT_TRUE(changes.has_value()) << changes.error();
    heard.insert(changes->sessions.begin(), changes->sessions.end());
  }
  EXPECT_THAT(heard, ::testing::ElementsAre("s", "u"));

  // Only what comes after the numbers held.
  const auto delta = shared.load_session("s", ListEnds{1, 0, 0, 0});
  ASSERT_TRUE(delta && *delta);
  EXPECT_EQ((*delta)->row.status, "running");
  ASSERT_EQ(events(**delta).size(), 1U);
  EXPECT_EQ(events(**delta).front().body, "two");
  EXPECT_EQ((*delta)->lists[static_cast<std::size_t>(List::Issues)].size(), 1U);
  EXPECT_THAT(*shared.session_ids(), ::testing::UnorderedElementsAre("quiet", "s", "u"));

  ASSERT_TRUE(wait_committed(*writer, writer->forget("s")));
  const auto gone = shared.load_session("s", ListEnds{});
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(PostgresStoreTest, RefusesWhatItCannotUseShowingNoPassword) {
  ASSERT_TRUE(cluster_->sql(
      "CREATE TABLE brask_schema (version INTEGER NOT NULL); INSERT INTO brask_schema VALUES (99)",
      database_));
  const struct {
    std::string url;
    std::string says;
  } cases[] = {
      {"postgresql://u:pw-secret@127.0.0.1:1/x", "cannot connect"},
      {"postgresql://u:pw-secret@127.0.0.1/x?nonsense=1", "not a valid URL"},
      {url(), "newer version"},
  };
  for (const auto& c : cases) {
    auto opened = open_store(c.url);
    ASSERT_FALSE(opened.has_value()) << c.url;
    EXPECT_THAT(opened.error().message, HasSubstr(c.says));
    EXPECT_THAT(opened.error().message, HasSubstr(without_password(c.url)));
    EXPECT_THAT(opened.error().message, ::testing::Not(HasSubstr("pw-secret")));
  }
}

}  // namespace
}  // namespace brask::store
