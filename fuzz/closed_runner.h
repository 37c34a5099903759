#pragma once

#include <memory>

#include "brask/server/session/runner.h"

// A runner that starts nothing, shared by every input: a session created by an input stays
// pending, so all that an input causes happens on the fuzzer's thread, in order, and the next
// input starts from the same place.
inline std::shared_ptr<brask::server::session::Runner> closed_runner() {
  static const auto runs = [] {
    auto made =
        std::make_shared<brask::server::session::Runner>(brask::server::session::RunLimits{1, 1});
    made->close();
    return made;
  }();
  return runs;
}
