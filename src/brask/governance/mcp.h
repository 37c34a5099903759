#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The registry of MCP servers an operator declares, and the catalogue of tools and resources
// that the system's own MCP server offers. No MCP traffic is sent or received here.
namespace brask::governance {

struct McpServerConfig {
  std::string name;       // the operator's name for it; need not be unique
  std::string transport;  // e.g. "stdio"; any text is accepted
  std::string endpoint;   // free text, may be empty

  bool operator==(const McpServerConfig&) const = default;
};

// Declared servers in the order added; duplicates are kept.
class McpClient {
 public:
  void add_server(McpServerConfig config);
  // Removes every entry with this exact name; returns how many went.
  std::size_t remove_servers(std::string_view name);
  const std::vector<McpServerConfig>& servers() const { return servers_; }

 private:
  std::vector<McpServerConfig> servers_;
};

// An McpClient shared between threads. Its lock is held only for each copy or change.
class SharedMcpClient {
 public:
  // Appends the entry and returns the number of entries right after it.
  std::size_t add_server(McpServerConfig config);
  std::size_t remove_servers(std::string_view name);
  std::vector<McpServerConfig> servers() const;
  // Replaces every entry (what a durable store kept).
  void restore(std::vector<McpServerConfig> servers);
  // Called with every entry after each change, under the lock (so in order); empty: nothing.
  void on_change(std::function<void(const std::vector<McpServerConfig>&)> listener);

 private:
  void changed_locked() const;

  mutable std::mutex mutex_;
  McpClient client_;
  std::function<void(const std::vector<McpServerConfig>&)> listener_;
};

// The process-wide registry, created empty on first use (once, whichever thread gets there
// first) and kept for the life of the process.
SharedMcpClient& mcp_client();

// The port that the gateway and the system's own MCP server would take when none is given.
inline constexpr std::uint64_t kDefaultMcpPort = 9100;

struct McpTool {
  std::string_view name;
  std::string_view description;
};

struct McpResource {
  std::string_view uri;  // "{id}" stands for a session identifier
  std::string_view description;
};

// The system's own MCP server: its tools and resources, in catalogue order.
std::span<const McpTool> mcp_tools();
std::span<const McpResource> mcp_resources();

}  // namespace brask::governance
