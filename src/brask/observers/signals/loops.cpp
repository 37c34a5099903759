/*
 * Detects, for each agent, a call or a cycle of up to kMaxPeriod calls repeated with the same
 * tool, arguments and result, and reports it once when it reaches its threshold. Each finished
 * call goes through ended(). ended() hashes the call into a key (tool plus canonical arguments)
 * and a print (key plus result), appends it to the agent's recent calls and looks for the tail
 * repeating. A report stores the repeating block as the agent's told loop. starting(), run before
 * a call, reads that told state to report each further round; ended() and starting() both clear it
 * when the agent does something new.
 */
#include "brask/observers/signals/loops.h"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "brask/core/unicode.h"
#include "brask/observers/signals/secret_scan.h"
#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

// When a new agent arrives with this many already tracked, calls_of forgets every agent, including
// loops already told.
constexpr std::size_t kMaxAgents = 1024;
constexpr std::size_t kLabelBytes = 60;
constexpr std::string_view kCycleArrow = " \u2192 ";

constexpr std::array<std::string_view, 2> kCommandArguments = {"command", "cmd"};

// Commands that report a status, and ways of waiting between two polls; matched as whole words
// in the lower-cased command.
constexpr std::array<std::string_view, 22> kPollingCommands = {
    "sleep",
    "watch",
    "--watch",
    "wait",
    "gh run view",
    "gh run watch",
    "gh run list",
    "gh pr checks",
    "gh pr view",
    "kubectl get",
    "kubectl rollout status",
    "kubectl describe",
    "kubectl logs",
    "docker ps",
    "docker logs",
    "docker inspect",
    "systemctl status",
    "curl",
    "wget",
    "git fetch",
    "tail",
    "aws ecs describe-services",
};
constexpr std::array<std::string_view, 6> kPollingTools = {"status", "get_status", "check_status",
                                                           "poll",   "wait",       "job_status"};

// Folds a value into a seed, combining the hashes of tool, arguments, result and error flag into
// one 64-bit key or print; equal inputs give equal outputs, but two different calls can collide.
std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

// A call's input member that only describes it: a reworded description is the same call.
constexpr std::string_view kDescription = "description";

// Arguments as one string for hashing: a top-level description member is dropped, so calls
// differing only in it get the same key; the replace handler turns invalid UTF-8 into replacement
// characters instead of throwing.
std::string canonical(const nlohmann::json& args) {
  // nlohmann::json keeps object members sorted, so the dump is canonical.
  if (args.is_object() && args.contains(kDescription)) {
    auto bare = args;
    bare.erase(kDescription);
    return bare.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pointer points into args; it is null when args is not an object or the member is absent or
// not a string.
const std::string* string_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto at = args.find(key);
  return at == args.end() || !at->is_string() ? nullptr : at->get_ptr<const std::string*>();
}

// A bare string argument is itself the command; otherwise "command", then "cmd". The result is
// empty when there is none, which polls treats as no command.
std::string command_of(const nlohmann::json& args) {
  if (args.is_string()) return args.get<std::string>();
  for (const auto key : kCommandArguments) {
    if (const auto* command = string_member(args, key)) return *command;
  }
  return {};
}

}  // namespace

// Uses the first member of kMainArguments that is a non-empty string, and the tool name alone when
// there is none. For example, Bash with {"command":"pytest -x"} gives Bash `pytest -x`.
std::string call_label(std::string_view tool, const nlohmann::json& args,
                       const std::deque<SecretFinding>* known) {
  for (const auto key : kMainArguments) {
    const auto* value = string_member(args, key);
    if (value == nullptr || value->empty()) continue;
    // A key in a command is shown as its kind and first characters, like everywhere else.
    auto redacted = redact_secrets(*value);
    static const std::deque<SecretFinding> none;
    for (const auto& secret : known != nullptr ? *known : none) {
      // The search resumes after the inserted text, so the inserted preview is not matched again.
      for (auto at = redacted.find(secret.value); at != std::string::npos;
           at = redacted.find(secret.value, at)) {
        const auto shown = fmt::format("[{} {}]", secret.kind, secret_preview(secret.value));
        redacted.replace(at, secret.value.size(), shown);
        at += shown.size();
      }
    }
    // The cut is measured on the redacted text. Replacing newlines keeps the length, so a shorter
    // result means the text was cut and gets the ellipsis.
    std::string shown(core::utf8_prefix_bytes(redacted, kLabelBytes));
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    if (shown.size() < redacted.size()) shown += "\u2026";
    const bool command = std::find(kCommandArguments.begin(), kCommandArguments.end(), key) !=
                         kCommandArguments.end();
    return command ? fmt::format("{} `{}`", tool, shown) : fmt::format("{} {}", tool, shown);
  }
  return std::string(tool);
}

bool polls(std::string_view tool, const nlohmann::json& args) {
  const auto name = ascii_lowered(tool);
  if (std::find(kPollingTools.begin(), kPollingTools.end(), name) != kPollingTools.end()) {
    return true;
  }
  const auto command = command_of(args);
  if (command.empty()) return false;
  return std::any_of(kPollingCommands.begin(), kPollingCommands.end(),
                     [&](std::string_view polling) { return contains_words(command, polling); });
}

Loops::AgentCalls& Loops::calls_of(std::string_view agent) {
  auto found = agents_.find(agent);
  if (found == agents_.end()) {
    if (agents_.size() >= kMaxAgents) agents_.clear();
    found = agents_.emplace(std::string(agent), AgentCalls{}).first;
  }
  return found->second;
}

std::optional<LoopReport> Loops::ended(std::string_view agent, std::string_view tool,
                                       const nlohmann::json& args, std::string label,
                                       const core::ToolResult& result, bool file_read) {
  auto& calls = calls_of(agent);
  const std::hash<std::string_view> hash;
  // key identifies the call; print also folds in the result and error flag, so two calls with one
  // key but different prints show progress.
  const auto key = mix(hash(tool), hash(canonical(args)));
  const auto print = mix(mix(key, hash(result.content)), result.is_error ? 1 : 0);

  // A call of the loop told that brings back something new is progress: the loop is over.
  if (calls.told) {
    // Only a call of the loop with a new result ends the told loop here; a call outside the loop
    // is handled by starting().
    for (const auto& step : calls.told->block) {
      if (step.key == key && step.print != print) calls.told.reset();
      if (!calls.told) break;
    }
  }

  calls.recent.push_back({key, print, std::move(label), polls(tool, args), file_read});
  // Keeping 39 calls (kMaxPeriod times kPollingThreshold + 1) holds 12 rounds of a three-call
  // block, which is 36 calls.
  if (calls.recent.size() > kKept) calls.recent.pop_front();
  const auto& recent = calls.recent;
  const auto n = recent.size();

  // Periods are tried shortest first, and the first that reaches its threshold is reported. With
  // prints A B A B A B A B, period 1 (block B) gives 1 round, and period 2 (block A B) gives 4
  // rounds, reported when not polling.
  for (std::size_t period = 1; period <= kMaxPeriod && period <= n; ++period) {
    const auto block_begin = n - period;
    // A block that repeats within itself has a shorter period, counted there.
    bool proper = true;
    // Only periods that divide this one are tested: with kMaxPeriod 3, period 2 tests 1 and period
    // 3 tests 1.
    for (std::size_t shorter = 1; shorter < period && proper; ++shorter) {
      if (period % shorter != 0) continue;
      bool repeats = true;
      for (std::size_t k = shorter; k < period && repeats; ++k) {
        repeats = recent[block_begin + k].print == recent[block_begin + k - shorter].print;
      }
      proper = !repeats;
    }
    if (!proper) continue;
    // A file read repeated on its own is not reported as a loop.
    if (period == 1 && recent.back().file_read) continue;
    std::uint32_t rounds = 1;
    // Counts how many copies of the block end the history back to back, comparing prints only.
    while ((rounds + 1) * period <= n) {
      const auto earlier = n - (rounds + 1) * period;
      bool same = true;
      for (std::size_t k = 0; k < period && same; ++k) {
        same = recent[earlier + k].print == recent[block_begin + k].print;
      }
      if (!same) break;
      ++rounds;
    }
    const bool polling = std::all_of(recent.begin() + static_cast<std::ptrdiff_t>(block_begin),
                                     recent.end(), [](const Call& c) { return c.polling; });
    const auto threshold = polling ? kPollingThreshold : kThreshold;
    // Only the exact threshold reports, so ended() reports a growing run once; the rounds after
    // that are reported by starting().
    if (rounds != threshold) continue;

    Told told;
    told.block.assign(recent.begin() + static_cast<std::ptrdiff_t>(block_begin), recent.end());
    for (const auto& step : told.block) {
      if (!told.label.empty()) told.label += kCycleArrow;
      told.label += step.label;
    }
    told.repeats = rounds;
    // Replaces any loop told earlier.
    calls.told = told;
    return LoopReport{told.label, rounds};
  }
  return std::nullopt;
}

std::optional<LoopReport> Loops::starting(std::string_view agent, std::string_view tool,
                                          const nlohmann::json& args) {
  // Uses find rather than calls_of, so an unknown agent is not added.
  const auto found = agents_.find(agent);
  if (found == agents_.end() || !found->second.told) return std::nullopt;
  auto& told = *found->second.told;
  const std::hash<std::string_view> hash;
  const auto key = mix(hash(tool), hash(canonical(args)));
  const auto step = std::find_if(told.block.begin(), told.block.end(),
                                 [&](const Call& call) { return call.key == key; });
  if (step == told.block.end()) {
    found->second.told.reset();  // something else: the agent changed its approach
    return std::nullopt;
  }
  // A new round starts with the block's first call.
  if (step == told.block.begin()) ++told.repeats;
  return LoopReport{told.label, told.repeats};
}

}  // namespace brask::observers::signals
