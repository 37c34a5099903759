/*
 * Keeps one process-wide table of named spdlog loggers that all write into a single fan-out sink,
 * so a sink added there (standard output, or a test's) reaches every logger, including loggers
 * made earlier. log_value separately renders outside text as one field of a line.
 */
#include "brask/core/log.h"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "brask/core/escape.h"
#include "brask/core/unicode.h"

namespace brask::core {
namespace {

struct LogState {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> output =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool stdout_installed = false;
};

LogState& state() {
  static auto* instance = new LogState();  // never destroyed: loggers may log during exit
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.loggers.find(target);
  if (found != s.loggers.end()) return found->second;
  auto made = std::make_shared<spdlog::logger>(std::string(target), s.output);
  // Flushing at trace, the lowest level, means every message that passes the info level is flushed
  // at once.
  made->set_level(spdlog::level::info);
  made->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(target), made);
  return made;
}

bool install_stdout_output() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.stdout_installed) return false;
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %5!l %n: %v", spdlog::pattern_time_type::utc));
  s.output->add_sink(sink);
  s.stdout_installed = true;
  return true;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_output() {
  return state().output;
}

std::string log_value(std::string_view text) {
  const auto kept = utf8_prefix_bytes(text, kLogValueMaxBytes);
  const bool cut = kept.size() < text.size();
  // Quoting is decided on the kept bytes before escaping, and a cut text is always quoted, so its
  // size note stays inside the field: a 2000-byte text ends in "... (cut, 2000 bytes in all)".
  const bool quote = text.empty() || cut || kept.find_first_of(" =\"") != std::string_view::npos;
  auto out = escape_text(kept, ControlEscape::Hex, /*check_utf8=*/true);
  if (cut) out += fmt::format("... (cut, {} bytes in all)", text.size());
  return quote ? "\"" + out + "\"" : out;
}

}  // namespace brask::core
