#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "brask/server/session/store.h"

// The sessions list: which sessions a query asks for, newest first, a page at a time.
namespace brask::server::session {

// Sessions one page lists when the query names no limit, and at most.
inline constexpr std::size_t kDefaultPageSize = 100;
inline constexpr std::size_t kMaxPageSize = 1000;

struct ListQuery {
  std::optional<SessionStatus> status;
  std::optional<std::string> source;  // "mock" or "external"
  std::optional<std::string> agent;   // the agent type, exactly
  std::string text;                   // within the id or the task, any case; empty: any
  std::optional<bool> has_issues;
  std::size_t limit = kDefaultPageSize;
  std::size_t offset = 0;
};

// {"sessions": the page's summaries, newest first, "total": the sessions that match, "limit",
// "offset"}. Summaries are built for the page only; matching reads each session's figures once.
nlohmann::json list_sessions(const SessionMap& sessions, const ListQuery& query);

}  // namespace brask::server::session
