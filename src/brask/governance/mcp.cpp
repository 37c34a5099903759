/*
 * Keeps the operator's list of declared MCP servers and the fixed catalogue of the system's own
 * MCP tools and resources. McpClient holds the entries in a plain vector. SharedMcpClient wraps
 * one behind a mutex and, after each add or each remove that took something out, passes the full
 * list to the listener while the lock is still held; restore replaces the list without calling it.
 * mcp_client hands out one process-wide instance, and the two catalogue functions return views of
 * constant arrays.
 */
#include "brask/governance/mcp.h"

#include <array>

namespace brask::governance {
namespace {

// These arrays have static storage, so the spans that mcp_tools and mcp_resources return stay
// valid for the whole program.
constexpr std::array<McpTool, 4> kTools = {{
    {"brask.run_agent", "Start agent with Brask harness"},
    {"brask.pause_session", "Pause a running session"},
    {"brask.resume_session", "Resume a paused session"},
    {"brask.explain_session", "Get audit report"},
}};

constexpr std::array<McpResource, 6> kResources = {{
    {"brask://sessions", "List active sessions"},
    {"brask://sessions/{id}/health", "Health score"},
    {"brask://sessions/{id}/audit", "Audit trail"},
    {"brask://sessions/{id}/interventions", "Intervention history"},
    {"brask://detectors", "Available detectors"},
    {"brask://strategies", "Available strategies"},
}};

}  // namespace

void McpClient::add_server(McpServerConfig config) {
  servers_.push_back(std::move(config));
}

std::size_t McpClient::remove_servers(std::string_view name) {
  return std::erase_if(servers_,
                       [name](const McpServerConfig& entry) { return entry.name == name; });
}

std::size_t SharedMcpClient::add_server(McpServerConfig config) {
  std::lock_guard lock(mutex_);
  client_.add_server(std::move(config));
  changed_locked();
  // Read under the same lock, so the count includes this entry and no other thread's change.
  return client_.servers().size();
}

std::size_t SharedMcpClient::remove_servers(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto removed = client_.remove_servers(name);
  // Nothing removed means nothing changed, so the listener is not called.
  if (removed > 0) changed_locked();
  return removed;
}

void SharedMcpClient::restore(std::vector<McpServerConfig> servers) {
  std::lock_guard lock(mutex_);
  // Starting from an empty client drops every earlier entry; no listener is called for a restore.
  client_ = McpClient();
  for (auto& server : servers) client_.add_server(std::move(server));
}

void SharedMcpClient::on_change(std::function<void(const std::vector<McpServerConfig>&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// The caller already holds mutex_; since std::mutex is not recursive, the listener must not call
// back into this object.
void SharedMcpClient::changed_locked() const {
  if (listener_) listener_(client_.servers());
}

std::vector<McpServerConfig> SharedMcpClient::servers() const {
  std::lock_guard lock(mutex_);
  return client_.servers();
}

SharedMcpClient& mcp_client() {
  // A function-local static is initialised exactly once, also under concurrent first calls.
  static SharedMcpClient client;
  return client;
}

std::span<const McpTool> mcp_tools() {
  return kTools;
}

std::span<const McpResource> mcp_resources() {
  return kResources;
}

}  // namespace brask::governance
