/*
 * Keeps each agent's latest normalised answer and returns the full set when a change leaves at
 * least kMinAgents answers to compare. normalised lower-cases the text, folds white space and cuts
 * it to kComparedBytes. add rejects empty and unchanged answers, stops taking new agents at
 * kMaxAgents, and copies out every stored answer.
 */
#include "brask/observers/signals/agent_outputs.h"

#include "brask/core/unicode.h"
#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

// The variety detector compares the first 200 bytes of each output.
constexpr std::size_t kComparedBytes = 200;
// Once this many agents have answers, answers from new agents are dropped, but known agents can
// still update theirs.
constexpr std::size_t kMaxAgents = 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Lower case, runs of white space as one space, none at either end; then the compared prefix.
std::string normalised(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kComparedBytes + 1));
  bool gap = false;
  for (const char c : text) {
    if (is_space(c)) {
      // A gap is remembered only after some text, so leading white space is dropped and trailing
      // white space never gets its space appended.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += ascii_lower(c);
    // The loop keeps at most kComparedBytes + 1 bytes, matching the reserve; the final cut to
    // kComparedBytes is made by utf8_prefix_bytes.
    if (out.size() > kComparedBytes) break;
  }
  return std::string(core::utf8_prefix_bytes(out, kComparedBytes));
}

}  // namespace

std::optional<std::vector<std::string>> AgentOutputs::add(std::string_view agent,
                                                          std::string_view output) {
  auto answer = normalised(output);
  // Output that is empty or only white space never counts as an answer.
  if (answer.empty()) return std::nullopt;
  auto found = latest_.find(agent);
  // An agent repeating its stored answer changes nothing, so no set is returned.
  if (found != latest_.end() && found->second == answer) return std::nullopt;
  if (found == latest_.end()) {
    if (latest_.size() >= kMaxAgents) return std::nullopt;
    latest_.emplace(std::string(agent), std::move(answer));
  } else {
    found->second = std::move(answer);
  }
  // With two agents, answers are stored but nothing is returned; the third agent's answer returns
  // all three.
  if (latest_.size() < kMinAgents) return std::nullopt;
  std::vector<std::string> answers;
  answers.reserve(latest_.size());
  // Answers come out in agent-name order, because latest_ is a std::map.
  for (const auto& [name, text] : latest_) answers.push_back(text);
  return answers;
}

}  // namespace brask::observers::signals
