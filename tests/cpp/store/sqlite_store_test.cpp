#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/store/schema.h"
#include "brask/store/store.h"
#include "store/store_fixtures.h"

namespace brask::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::row;
using testing::wait_committed;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("brask_store_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name = "store.db") const { return (dir_ / name).string(); }

  static std::unique_ptr<Store> open(const std::string& at, StoreOptions options = {}) {
    auto opened = open_sqlite(at, options);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return opened ? std::move(*opened) : nullptr;
  }

  fs::path dir_;
};

TEST_F(StoreTest, WhatWasCommittedComesBackInOrderAfterReopening) {
  {
    auto store = open(path());
    ASSERT_TRUE(store);
    store->put_session(row("b"));
    store->put_session(row("a"));
    for (std::uint64_t n = 1; n <= 5; ++n)
      store->append(List::Events, "a", n, "event " + std::to_string(n));
    store->append(List::Issues, "a", 1, "issue");
    store->append(List::Decisions, "b", 1, "decision");
    auto finished = row("a", "completed");
    finished.completed_at = "2026-01-02T04:00:00Z";
    finished.result = R"({"success":true})";
    store->put_setting("registry", "[1]");
    store->put_setting("registry", "[1,2]");
    const auto last = store->put_session(finished);
    ASSERT_TRUE(wait_committed(*store, last));
    EXPECT_EQ(store->figures().failed_commits, 0U);
  }
  auto store = open(path());
  ASSERT_TRUE(store);
  auto kept = store->load();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2U);
  const auto& a = (*kept)[0].row.id == "a" ? (*kept)[0] : (*kept)[1];
  const auto& b = (*kept)[0].row.id == "a" ? (*kept)[1] : (*kept)[0];
  EXPECT_EQ(a.row.status, "completed");
  EXPECT_EQ(a.row.completed_at, "2026-01-02T04:00:00Z");
  EXPECT_EQ(a.row.result, R"({"success":true})");
  const auto& events = a.lists[static_cast<std::size_t>(List::Events)];
  ASSERT_EQ(events.size(), 5U);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    EXPECT_EQ(events[n - 1].number, n);
    EXPECT_EQ(events[n - 1].body, "event " + std::to_string(n));
  }
  EXPECT_EQ(a.lists[static_cast<std::size_t>(List::Issues)].size(), 1U);
  EXPECT_EQ(b.lists[static_cast<std::size_t>(List::Decisions)].at(0).body, "decision");
  EXPECT_EQ(b.row, row("b"));
  const auto settings = store->load_settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->at("registry"), "[1,2]");
}

TEST_F(StoreTest, HeldWritesAreQueuedTogetherWhenTheOutermostHoldEnds) {
  auto store = open(path());
  ASSERT_TRUE(store);
  const auto before = store->last_ticket();
  {
    const HeldWrites held;
    store->put_session(row("a"));
    store->append(List::Events, "a", 1, "e1");
    {
      const HeldWrites nested;
      store->append(List::Events, "a", 2, "e2");
    }
    EXPECT_EQ(store->last_ticket(), before) << "a write went out before the hold ended";
  }
  ASSERT_EQ(store->last_ticket(), before + 3);
  ASSERT_TRUE(wait_committed(*store, store->last_ticket()));
  auto kept = store->load();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1U);
  EXPECT_EQ(kept->front().lists[static_cast<std::size_t>(List::Events)].size(), 2U);
}

TEST_F(StoreTest, ListsKeepTheirNewestItemsAndForgetDeletesEverything) {
  StoreOptions options;
  options.max_items_per_list = 3;
  auto store = open(path(), options);
  ASSERT_TRUE(store);
  store->put_session(row("a"));
  store->put_session(row("b"));
  for (std::uint64_t n = 1; n <= 7; ++n) store->append(List::Events, "a", n, std::to_string(n));
  store->append(List::Events, "b", 1, "1");
  ASSERT_TRUE(wait_committed(*store, store->forget("b")));
  auto kept = store->load();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1U);
  const auto& events = kept->front().lists[static_cast<std::size_t>(List::Events)];
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events.front().number, 5U);
  EXPECT_EQ(events.back().number, 7U);
}

TEST_F(StoreTest, TheFileIsTheOwnersAlone) {
  auto store = open(path());
  ASSERT_TRUE(store);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(StoreTest, RefusesWhatItCannotUseNamingThePath) {
  // A file that is not a database, and a store from a newer version.
  {
    std::ofstream(path("text.db")) << "this is not a database, just some text that is long enough"
                                      " to fill a header page of sixteen bytes and more\n";
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("newer.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 999", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  auto holder = open(path("held.db"));
  ASSERT_TRUE(holder);

  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {(dir_ / "missing" / "store.db").string(), "does not exist"},
      {path("text.db"), "not a SQLite database"},
      {path("newer.db"), "newer version"},
      {path("held.db"), "another server has it open"},
      {dir_.string(), "not a SQLite database"},
  };
  for (const auto& c : cases) {
    auto opened = open_sqlite(c.path);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_THAT(opened.error().message, HasSubstr(c.says)) << c.path;
    EXPECT_THAT(opened.error().message, HasSubstr(fs::path(c.path).parent_path().string()));
  }
  // The text file is left as it was.
  std::ifstream text(path("text.db"));
  std::string first;
  std::getline(text, first);
  EXPECT_THAT(first, HasSubstr("this is not a database"));
}

TEST_F(StoreTest, RefusesACorruptDatabase) {
  {
    auto store = open(path());
    ASSERT_TRUE(store);
    store->put_session(row("a"));
    std::string body(4000, 'x');
    std::uint64_t last = 0;
    for (std::uint64_t n = 1; n <= 200; ++n) last = store->append(List::Events, "a", n, body);
    ASSERT_TRUE(wait_committed(*store, last));
  }
  // Checkpointed on close: scribble over pages in the middle of the main file.
  {
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 * 3);
    const std::string junk(4096 * 20, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto opened = open_sqlite(path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message, HasSubstr(path()));
  EXPECT_THAT(opened.error().message, HasSubstr("corrupt"));
}

TEST_F(StoreTest, AnOlderSchemaIsBroughtForwardKeepingItsRows) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    const std::string first(schema::kSteps[0]);
    ASSERT_EQ(sqlite3_exec(db, first.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO sessions VALUES ('old', 'mock', 't', 'mock', 'solo', "
                           "'completed', '2025-01-01T00:00:00Z', NULL, NULL, NULL);"
                           "INSERT INTO events VALUES ('old', 1, 'e1');"
                           "PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = open(path());
  ASSERT_TRUE(store);
  // The table the second version added takes rows now.
  ASSERT_TRUE(wait_committed(*store, store->append(List::Decisions, "old", 1, "d1")));
  auto kept = store->load();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1U);
  EXPECT_EQ(kept->front().lists[static_cast<std::size_t>(List::Events)].at(0).body, "e1");
  EXPECT_EQ(kept->front().lists[static_cast<std::size_t>(List::Decisions)].at(0).body, "d1");
  store.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* version = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(version, 0), sqlite_schema_version());
  sqlite3_finalize(version);
  sqlite3_close(db);
}

TEST_F(StoreTest, AFullDiskFailsTheCommitAndLeavesWhatWasCommitted) {
  StoreOptions options;
  options.max_pages = 40;
  auto store = open(path(), options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(wait_committed(*store, store->put_session(row("a"))));
  EXPECT_TRUE(store->writable());
  {
    // One unit: the writer cannot take its first rows alone (they would fit).
    const HeldWrites held;
    for (std::uint64_t n = 1; n <= 100; ++n)
      store->append(List::Events, "a", n, std::string(4000, 'y'));
  }
  EXPECT_FALSE(wait_committed(*store, store->last_ticket()));
  EXPECT_FALSE(store->writable());
  EXPECT_GE(store->figures().failed_commits, 1U);
  // Nothing of the failed group is there: it is all or nothing.
  auto kept = store->load();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1U);
  EXPECT_TRUE(kept->front().lists[static_cast<std::size_t>(List::Events)].empty());
}

TEST_F(StoreTest, RetentionDeletesOldFinishedSessionsOnly) {
  StoreOptions options;
  options.retention_days = 30;
  auto store = open(path(), options);
  ASSERT_TRUE(store);
  auto old_done = row("old", "completed");
  old_done.completed_at = "2020-01-01T00:00:00Z";
  auto old_live = row("live", "running");
  auto recent = row("recent", "completed");
  recent.completed_at = "2999-01-01T00:00:00Z";
  store->put_session(old_done);
  store->put_session(old_live);
  store->put_session(recent);
  store->append(List::Events, "old", 1, "e");
  const auto removed = store->sweep();
  EXPECT_EQ(removed, std::vector<std::string>{"old"});
  EXPECT_EQ(store->figures().retention_removed, 1U);
  auto kept = store->load();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 2U);
}

}  // namespace
}  // namespace brask::store
