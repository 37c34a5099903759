/*
 * Tracks reads done with the read tool and reports what share of them were repeats, along with the
 * number of distinct files read. take counts a ToolCallStart only when its tool is spelled read or
 * Read and its args hold a string file_path. Every event gets a record with the current figures.
 * observe and observe_history both go through take under mutex_, so the set and counts build
 * across every event shown.
 */
#include "brask/observers/context_quality_watcher.h"

#include "brask/observers/figures.h"

namespace brask::observers {
namespace {

// Only these two spellings of the read tool count; other file tools are not reads.
bool is_read_tool(std::string_view tool) {
  return tool == "read" || tool == "Read";
}

// The "file_path" string of an argument object, or nothing.
const std::string* file_path_of(const nlohmann::json& args) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find("file_path");
  if (found == args.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

void ContextQualityWatcher::take(core::EventKind kind, const core::AgentEvent& event,
                                 core::Observation& record) {
  if (kind == core::EventKind::ToolCallStart) {
    const auto& call = *event.get_if<core::event::ToolCallStart>();
    const std::string* path = is_read_tool(call.tool) ? file_path_of(call.args) : nullptr;
    if (path != nullptr) {
      ++reads_;
      // Repeats are judged by the exact path string, so "./a.c" and "a.c" count as different
      // files.
      if (files_read_.contains(*path)) {
        ++duplicate_reads_;
      } else {
        files_read_.insert(*path);
      }
      // Example: reads of a, b, then a give 1 duplicate in 3 reads, a ratio of about 0.333, with 2
      // unique files. With no reads the ratio is 0.0.
      redundancy_ratio_ =
          figures::share(static_cast<double>(duplicate_reads_), static_cast<double>(reads_), 0.0);
    }
  }
  record.set_number("redundancy_ratio", redundancy_ratio_)
      .set_count("unique_files", files_read_.size());
}

std::optional<core::Observation> ContextQualityWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(event.kind(), event, *record);
  return record;
}

void ContextQualityWatcher::observe_history(const core::CycleHistory& history,
                                            std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    take(history.kinds[i], *history.events[i], out.emplace_back(kName));
  }
}

}  // namespace brask::observers
