#include "brask/observers/signals/waits.h"

#include <algorithm>
#include <array>
#include <vector>

#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

constexpr std::array<std::string_view, 2> kWaitingWords = {"wait", "block"};
constexpr std::size_t kMaxKnown = 1024;

bool is_waiting_state(std::string_view state) {
  const auto lowered = ascii_lowered(state);
  return std::any_of(kWaitingWords.begin(), kWaitingWords.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string::npos;
  });
}

std::uint64_t seconds_between(core::Timestamp from, core::Timestamp to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

void Waits::know(std::string_view agent) {
  if (agent.empty() || known_.contains(agent)) return;
  if (known_.size() >= kMaxKnown) return;
  known_.emplace(agent);
}

std::optional<std::string> Waits::target_of(std::string_view agent, std::string_view to,
                                            std::string_view condition) const {
  // Another known agent named in the condition, else in the state; the longest name wins so that
  // "coder-2" is not read as "coder".
  const std::string* best = nullptr;
  for (const auto text : {condition, to}) {
    for (const auto& id : known_) {
      if (id == agent) continue;
      if (find_words(text, ascii_lowered(id)) != std::string_view::npos &&
          (best == nullptr || id.size() > best->size())) {
        best = &id;
      }
    }
    if (best != nullptr) return *best;
  }
  // An agent not seen yet: the whole condition when it is one word, else the word after the last
  // "for", "on" or "by" ("waiting for coder", "blocked on review-bot").
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < condition.size();) {
    if (is_space(condition[at])) {
      ++at;
      continue;
    }
    auto end = at;
    while (end < condition.size() && !is_space(condition[end])) ++end;
    words.push_back(condition.substr(at, end - at));
    at = end;
  }
  if (words.size() == 1) return std::string(words.front());
  for (std::size_t i = words.size(); i-- > 1;) {
    const auto before = ascii_lowered(words[i - 1]);
    if (before == "for" || before == "on" || before == "by") {
      auto id = words[i];
      while (!id.empty() && std::string_view(".,;:!?)").find(id.back()) != std::string_view::npos) {
        id.remove_suffix(1);
      }
      if (!id.empty()) return std::string(id);
    }
  }
  return std::nullopt;
}

void Waits::transition(std::string_view agent, std::string_view to, std::string_view condition,
                       core::Timestamp when) {
  know(agent);
  ended(agent);
  if (!is_waiting_state(to)) return;
  if (auto target = target_of(agent, to, condition)) {
    waiting_.emplace(std::string(agent), Waiting{std::move(*target), when, ++episodes_});
  }
}

void Waits::ended(std::string_view agent) {
  if (auto found = waiting_.find(agent); found != waiting_.end()) waiting_.erase(found);
}

std::vector<Waits::Wait> Waits::due(core::Timestamp now) {
  std::vector<Wait> out;
  for (const auto& [agent, wait] : waiting_) {
    const auto other = waiting_.find(wait.waits_for);
    if (other == waiting_.end() || other->second.waits_for != agent) continue;
    // Each circle once, seen from the side whose name sorts first.
    if (other->first < agent) continue;
    const auto key = std::minmax(wait.episode, other->second.episode);
    const auto mine = seconds_between(wait.since, now);
    const auto theirs = seconds_between(other->second.since, now);
    if (std::max(mine, theirs) < kTimeoutSecs || reported_.contains(key)) continue;
    reported_.insert(key);
    out.push_back({agent, wait.waits_for, mine});
    if (other->first != agent) out.push_back({other->first, agent, theirs});
  }
  return out;
}

}  // namespace brask::observers::signals
