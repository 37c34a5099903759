/*
 * Tells stale re-reads from fresh ones by keeping, per path and agent, the fingerprint of the
 * content last read. read records or compares that fingerprint and marks a path in reported_ on
 * its first stale read. wrote drops everything known about a path, so the next reads are fresh.
 * Both containers are cleared whole when they reach kMaxPaths.
 */
#include "brask/observers/signals/file_reads.h"

namespace brask::observers::signals {
namespace {

// Long sessions touch many files; past this many the oldest knowledge is let go as a whole.
constexpr std::size_t kMaxPaths = 10'000;

}  // namespace

std::uint32_t FileReads::read(std::string_view agent, std::string_view path,
                              std::uint64_t content) {
  auto readers = last_read_.find(path);
  if (readers == last_read_.end()) {
    // Clearing loses all read history, so the reads that follow count as fresh.
    if (last_read_.size() >= kMaxPaths) last_read_.clear();
    readers = last_read_.emplace(std::string(path), decltype(readers->second){}).first;
  }
  auto last = readers->second.find(agent);
  if (last == readers->second.end()) {
    readers->second.emplace(std::string(agent), content);
    return 0;
  }
  // A changed fingerprint replaces the stored one and counts as a fresh read.
  if (last->second != content) {
    last->second = content;
    return 0;
  }
  if (reported_.size() >= kMaxPaths) reported_.clear();
  // For the same content, agent A's reads of f return 0, then 2, then 1. wrote leaves reported_
  // alone, so a stale read after a write returns 1.
  return reported_.emplace(path).second ? 2 : 1;
}

void FileReads::wrote(std::string_view path) {
  if (auto found = last_read_.find(path); found != last_read_.end()) last_read_.erase(found);
}

}  // namespace brask::observers::signals
