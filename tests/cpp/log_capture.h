/*
 * Records log output for tests: constructing a CapturedLog adds a private spdlog sink to the
 * shared core log output, and destroying it removes that sink. The sink copies each message's
 * logger name, level and text into a vector, and lines() hands back a copy taken under the same
 * lock.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "brask/core/log.h"

namespace brask::testing {

struct LogLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Collects every log event written while it is alive.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<Sink>()) { core::log_output()->add_sink(sink_); }
  ~CapturedLog() { core::log_output()->remove_sink(sink_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // A separate lock is needed because lines() runs outside the sink's own locking, which is held
    // only around sink_it_.
    mutable std::mutex lines_mutex;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace brask::testing
