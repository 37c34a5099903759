#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/store/store.h"

// What both backends' tests write and wait for.
namespace brask::store::testing {

// A session's row as a session fed from outside keeps it.
inline SessionRow row(std::string id, std::string status = "running") {
  return SessionRow{std::move(id),
                    "external",
                    "fix the bug",
                    "external",
                    "solo",
                    std::move(status),
                    "2026-01-02T03:04:05Z",
                    "",
                    "",
                    R"({"agent_id":"agent"})"};
}

// Whether every write up to `ticket` was committed.
inline bool wait_committed(Store& store, std::uint64_t ticket) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(context, store.committed(ticket), boost::asio::use_future);
  context.run();
  return done.get();
}

}  // namespace brask::store::testing
