#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/events.h"
#include "brask/observers/signals/secret_scan.h"

// Loops: a call, or a cycle of two or three calls, repeated with the same tools, the same
// arguments (compared in canonical form, members sorted) and the same results. A call whose
// result changed made progress (tests rerun after an edit; a status polled while a job runs), so
// only calls alike in all three repeat one another.
//
// Tell once, then refuse: a loop is reported when it reaches `kThreshold` repetitions (the agent
// is told); from then on each call that starts the loop's next round is reported as the loop
// going on, until the agent makes a call outside the loop or one of its calls brings back
// something new.
//
// Polling (a status command, or one that waits: `gh run view`, `kubectl get`, `sleep 30 && curl`)
// with answers that stay the same is a loop only after `kPollingThreshold` rounds: a long job
// may report the same status many times before it moves on.
namespace brask::observers::signals {

// The argument that says what a call does, in this order of preference.
inline constexpr std::array<std::string_view, 9> kMainArguments = {
    "command", "cmd", "file_path", "path", "url", "query", "pattern", "q", "notebook_path"};

struct LoopReport {
  std::string label;  // "Bash `pytest -x`" or "Read src/app.py → Bash `pytest -x`"
  std::uint32_t repeats = 0;
};

class Loops {
 public:
  static constexpr std::uint32_t kThreshold = 4;
  static constexpr std::uint32_t kPollingThreshold = 12;
  static constexpr std::size_t kMaxPeriod = 3;

  // A call the agent finished; the loop it completed the `kThreshold`th round of, if any.
  // `file_read` calls repeated alone are stale reads, reported as such, not as a loop.
  // `label` is the call as people read it (`call_label`).
  std::optional<LoopReport> ended(std::string_view agent, std::string_view tool,
                                  const nlohmann::json& args, std::string label,
                                  const core::ToolResult& result, bool file_read);

  // A call about to run: the loop it goes on with, if the agent was told of that loop already.
  std::optional<LoopReport> starting(std::string_view agent, std::string_view tool,
                                     const nlohmann::json& args);

 private:
  struct Call {
    std::uint64_t key;    // tool and arguments
    std::uint64_t print;  // the same and the result
    std::string label;
    bool polling = false;
    bool file_read = false;
  };
  struct Told {
    std::vector<Call> block;
    std::string label;
    std::uint32_t repeats = 0;
  };
  struct AgentCalls {
    std::deque<Call> recent;  // newest last
    std::optional<Told> told;
  };
  static constexpr std::size_t kKept = kMaxPeriod * (kPollingThreshold + 1);

  AgentCalls& calls_of(std::string_view agent);
  std::map<std::string, AgentCalls, std::less<>> agents_;
};

// The call as people read it: the tool and its main argument (command, path, URL, query), cut,
// with every credential in it (those its scan finds, and the `known` ones) shown as its kind and
// first characters.
std::string call_label(std::string_view tool, const nlohmann::json& args,
                       const std::deque<SecretFinding>* known = nullptr);

// A call that polls: a status command (`gh run view`, `kubectl get`, `docker ps`, ...) or one
// that waits between polls (`sleep`, `watch`, `--watch`, `wait`).
bool polls(std::string_view tool, const nlohmann::json& args);

}  // namespace brask::observers::signals
