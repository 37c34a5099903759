/*
 * Tests the MCP server list. McpClient keeps configs in insertion order, duplicates included.
 * remove_servers deletes every entry whose name matches exactly and returns how many went.
 * SharedMcpClient is used from many threads at once; its add_server returns the list size right
 * after that add, which the second test uses to prove no add was lost or double-counted.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brask/governance/mcp.h"

namespace brask::governance {
namespace {

using ::testing::ElementsAre;

TEST(McpClient, KeepsDuplicatesInOrderAndRemovesEveryEntryOfAName) {
  McpClient client;
  client.add_server({"fs", "stdio", "npx fs"});
  client.add_server({"web", "sse", "http://localhost:9000"});
  // Same name as the first entry with a different command; both are kept.
  client.add_server({"fs", "stdio", ""});
  EXPECT_THAT(client.servers(), ElementsAre(McpServerConfig{"fs", "stdio", "npx fs"},
                                            McpServerConfig{"web", "sse", "http://localhost:9000"},
                                            McpServerConfig{"fs", "stdio", ""}));
  // Name matching is case-sensitive: "FS" removes nothing.
  EXPECT_EQ(client.remove_servers("FS"), 0U);
  // Both "fs" entries go, whatever their command.
  EXPECT_EQ(client.remove_servers("fs"), 2U);
  EXPECT_THAT(client.servers(),
              ElementsAre(McpServerConfig{"web", "sse", "http://localhost:9000"}));
  EXPECT_EQ(client.remove_servers("fs"), 0U);
}

TEST(SharedMcpClient, ConcurrentAddsAreEachCountedOnce) {
  SharedMcpClient client;
  // 8 threads × 250 adds gives 2000 entries, each with a unique name "thread-index".
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::vector<std::vector<std::size_t>> counts(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          counts[t].push_back(
              client.add_server({std::to_string(t) + "-" + std::to_string(i), "stdio", ""}));
          // Readers copy while others append.
          if (i % 50 == 0) {
            // A snapshot taken after this thread's add holds at least as many entries as that add
            // reported.
            EXPECT_GE(client.servers().size(), counts[t].back());
          }
        }
      });
    }
  }
  // Every add saw a different count: together they are exactly 1..N.
  std::vector<std::size_t> all;
  for (const auto& seen : counts) all.insert(all.end(), seen.begin(), seen.end());
  std::ranges::sort(all);
  // Sorted counts equal to 1..2000 mean each add got a distinct count and none was skipped.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);

  auto servers = client.servers();
  ASSERT_EQ(servers.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<std::string> names;
  for (const auto& entry : servers) names.push_back(entry.name);
  std::ranges::sort(names);
  // No neighbouring duplicates after sorting means every name is stored once.
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  // Each thread's entries kept their own order.
  for (int t = 0; t < kThreads; ++t) {
    int next = 0;
    for (const auto& entry : servers) {
      if (entry.name.starts_with(std::to_string(t) + "-")) {
        // Within one thread's entries, indices must run 0, 1, 2… in storage order.
        EXPECT_EQ(entry.name, std::to_string(t) + "-" + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, kEach);
  }
}

}  // namespace
}  // namespace brask::governance
