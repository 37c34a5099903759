#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Each agent's latest answer, for comparing agents with one another. One agent repeating itself
// is not a lack of variety between agents, so only the latest answer of each agent counts.
namespace brask::observers::signals {

class AgentOutputs {
 public:
  // The variety detector compares no fewer outputs than this.
  static constexpr std::size_t kMinAgents = 3;

  // An agent's finished output. When it changes what the agents' answers look like (a new
  // agent's answer, or an agent answering differently) and at least kMinAgents agents have
  // answered: every agent's latest answer, normalised (letter case, spacing) and cut to the
  // length the detector compares. Nothing otherwise.
  std::optional<std::vector<std::string>> add(std::string_view agent, std::string_view output);

 private:
  std::map<std::string, std::string, std::less<>> latest_;
};

}  // namespace brask::observers::signals
