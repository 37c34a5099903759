#include "brask/observers/signals/untested_code.h"

namespace brask::observers::signals {
namespace {

constexpr std::size_t kMaxAgents = 1024;

}  // namespace

void UntestedCode::wrote_code(std::string_view agent) {
  if (untested_.size() < kMaxAgents) untested_.emplace(agent);
}

void UntestedCode::ran_tests(std::string_view agent) {
  if (auto found = untested_.find(agent); found != untested_.end()) untested_.erase(found);
}

bool UntestedCode::finished(std::string_view agent) {
  auto found = untested_.find(agent);
  if (found == untested_.end()) return false;
  untested_.erase(found);
  return true;
}

}  // namespace brask::observers::signals
