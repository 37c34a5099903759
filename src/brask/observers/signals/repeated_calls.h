#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "brask/core/events.h"

// Identical tool calls in a row: the same tool with the same arguments (compared in canonical
// form, members sorted) bringing back the same result. A call whose result changed made progress
// (tests rerun after an edit), so only calls that are alike in all three repeat one another.
namespace brask::observers::signals {

class RepeatedCalls {
 public:
  // The loop detector's standard settings: a report from `threshold` identical calls among the
  // agent's last `window` calls.
  static constexpr std::uint32_t kThreshold = 4;
  static constexpr std::uint32_t kWindow = 10;

  // A call the agent finished. When this call makes a report due, the number of identical calls
  // in the agent's window; nothing otherwise. A report is due at the threshold and again after
  // every further `threshold` repeats, so a loop is reported once, and again if it goes on.
  std::optional<std::uint32_t> add(std::string_view agent, std::string_view tool,
                                   const nlohmann::json& args, const core::ToolResult& result);

 private:
  struct AgentCalls {
    std::deque<std::uint64_t> window;  // the last calls' fingerprints, oldest first
    std::unordered_map<std::uint64_t, std::uint32_t> since_report;
  };
  std::map<std::string, AgentCalls, std::less<>> agents_;
};

}  // namespace brask::observers::signals
