/*
 * Counts, for each agent, how often one fingerprint of tool, raw arguments, result and error flag
 * appears among the last kWindow calls, and says when a report is due. add() keeps the window and,
 * for each fingerprint still in it, the number of its calls since it was last reported.
 */
#include "brask/observers/signals/repeated_calls.h"

#include <algorithm>
#include <functional>

namespace brask::observers::signals {
namespace {

// When a new agent arrives with this many tracked, every agent's window is forgotten.
constexpr std::size_t kMaxAgents = 1024;

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

std::uint64_t fingerprint(std::string_view tool, const nlohmann::json& args,
                          const core::ToolResult& result) {
  const std::hash<std::string_view> hash;
  // nlohmann::json keeps object members sorted, so the dump is canonical.
  const auto arguments = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::uint64_t seed = hash(tool);
  seed = mix(seed, hash(arguments));
  seed = mix(seed, hash(result.content));
  return mix(seed, result.is_error ? 1 : 0);
}

}  // namespace

std::optional<std::uint32_t> RepeatedCalls::add(std::string_view agent, std::string_view tool,
                                                const nlohmann::json& args,
                                                const core::ToolResult& result) {
  auto found = agents_.find(agent);
  if (found == agents_.end()) {
    if (agents_.size() >= kMaxAgents) agents_.clear();
    found = agents_.emplace(std::string(agent), AgentCalls{}).first;
  }
  auto& calls = found->second;
  const auto print = fingerprint(tool, args, result);

  calls.window.push_back(print);
  // After this, since_report holds only fingerprints still in the window, at most kWindow of them.
  if (calls.window.size() > kWindow) {
    const auto gone = calls.window.front();
    calls.window.pop_front();
    if (std::find(calls.window.begin(), calls.window.end(), gone) == calls.window.end()) {
      calls.since_report.erase(gone);  // out of the window: a later run starts afresh
    }
  }
  const auto count =
      static_cast<std::uint32_t>(std::count(calls.window.begin(), calls.window.end(), print));
  auto& since = calls.since_report[print];
  ++since;
  // Example: for calls 1 to 4 identical, count 4 and since 4 give a report of 4; calls 5 to 7 have
  // since 1 to 3 and give nothing; call 8 gives count 8 and a report of 8.
  if (count < kThreshold || since < kThreshold) return std::nullopt;
  since = 0;
  return count;
}

}  // namespace brask::observers::signals
