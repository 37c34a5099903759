/*
 * Connects the process-wide MCP server registry and API key store to a durable store.
 * take_kept_settings reads the two JSON settings the store holds and hands each to its registry's
 * restore. keep_settings_in does that once, then registers change listeners that write each
 * registry's new form back under the same setting name. reload_settings only reads again and
 * writes nothing, and stop_keeping_settings clears both listeners.
 */
#include "brask/server/kept_settings.h"

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/log.h"
#include "brask/governance/mcp.h"
#include "brask/server/keys/key_store.h"
#include "brask/server/mcp_json.h"

namespace brask::server {
namespace {

using nlohmann::json;

inline constexpr std::string_view kMcpServers = "mcp_servers";
inline constexpr std::string_view kApiKeys = "api_keys";
inline constexpr std::string_view kLogRestored = "Settings restored from the store";
inline constexpr std::string_view kLogUnreadable = "Store setting does not read: left out";
inline constexpr std::string_view kLogReloaded = "Settings another server changed taken back";

// Takes back the settings `store` keeps, each that reads; answers how many servers and keys.
std::pair<std::size_t, std::size_t> take_kept_settings(const std::shared_ptr<store::Store>& store) {
  const auto log = core::logger(core::kLogStore);
  std::size_t servers = 0;
  std::size_t keys = 0;
  if (auto kept = store->load_settings()) {
    // Parsing and conversion both throw json::exception. A setting whose text is not JSON, or that
    // has the wrong shape, is therefore logged and skipped, and its registry is left as it was.
    // The other setting is still read.
    const auto read = [&](std::string_view name, auto take) {
      const auto found = kept->find(name);
      if (found == kept->end()) return;
      try {
        take(json::parse(found->second));
      } catch (const json::exception& error) {
        log->warn("{} name={} error={}", kLogUnreadable, name, core::log_value(error.what()));
      }
    };
    read(kMcpServers, [&](const json& j) {
      auto restored = j.get<std::vector<governance::McpServerConfig>>();
      // The count is taken before the vector is moved into the registry.
      servers = restored.size();
      governance::mcp_client().restore(std::move(restored));
    });
    read(kApiKeys, [&](const json& j) { keys = keys::api_keys().restore(j); });
  }
  return {servers, keys};
}

}  // namespace

void reload_settings(const std::shared_ptr<store::Store>& store) {
  const auto [servers, keys] = take_kept_settings(store);
  core::logger(core::kLogStore)->info("{} mcp_servers={} api_keys={}", kLogReloaded, servers, keys);
}

void keep_settings_in(const std::shared_ptr<store::Store>& store) {
  const auto log = core::logger(core::kLogStore);
  const auto [servers, keys] = take_kept_settings(store);
  log->info("{} mcp_servers={} api_keys={}", kLogRestored, servers, keys);
  // The listeners are registered only after the restore. Each lambda holds its own reference to
  // the store until stop_keeping_settings replaces it with nullptr.
  governance::mcp_client().on_change(
      [store](const std::vector<governance::McpServerConfig>& servers) {
        store->put_setting(kMcpServers, json(servers).dump());
      });
  keys::api_keys().on_change(
      [store](const json& kept) { store->put_setting(kApiKeys, kept.dump()); });
}

void stop_keeping_settings() {
  governance::mcp_client().on_change(nullptr);
  keys::api_keys().on_change(nullptr);
}

}  // namespace brask::server
