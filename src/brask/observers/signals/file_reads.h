#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

// Reads of files the agent already holds: the same agent reading the same path again and getting
// the same content, with no write to the path in between. A file read, edited and read again is
// read afresh; only re-reads of unchanged content are stale.
namespace brask::observers::signals {

class FileReads {
 public:
  // A successful read of `path` by `agent` that returned content with this fingerprint. Returns
  // how many reads of the path to report: 0 for a fresh read; for a stale one 1, or 2 the first
  // time the path has a stale read (the read it repeats is reported with it, so that the count
  // the stale-context detector keeps per path is the number of times the file was read).
  std::uint32_t read(std::string_view agent, std::string_view path, std::uint64_t content);

  // A successful write to `path`: every agent's next read of it is fresh.
  void wrote(std::string_view path);

 private:
  // path -> agent -> fingerprint of the content the agent last read there
  std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> last_read_;
  std::set<std::string, std::less<>> reported_;
};

}  // namespace brask::observers::signals
