#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace brask::core {

// Log targets: one named logger each.
inline constexpr std::string_view kLogServer = "brask_server";
inline constexpr std::string_view kLogSessionManager = "brask_server::session::manager";
inline constexpr std::string_view kLogFactory = "brask_harness::factory";
inline constexpr std::string_view kLogStore = "brask_store";

// The logger of a target. Loggers write to the process-wide output, which is empty (log events go
// nowhere) until `install_stdout_output` or a test adds a sink.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Installs formatted lines on standard output, flushed line by line. Returns false and keeps the
// existing output when one is installed already.
bool install_stdout_output();

// The process-wide output that every logger writes to; tests add a capturing sink here.
std::shared_ptr<spdlog::sinks::dist_sink_mt> log_output();

// The longest part of one text that a log line carries.
inline constexpr std::size_t kLogValueMaxBytes = 1024;

// A text from outside (a task, a name, an error message) made fit for one field of a log line:
// backslash, the double quote and control characters escaped (\n, \r, \t, \x1b, \u0085, \u2028),
// bytes that are not UTF-8 written as \xNN, the whole in double quotes when it is empty or holds
// a space, '=' or '"', and cut after kLogValueMaxBytes bytes with a note of its full size. So no
// text can start a line of its own, pass for another field or make a line of any length.
std::string log_value(std::string_view text);

}  // namespace brask::core
