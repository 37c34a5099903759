#pragma once

#include <array>
#include <string_view>

// The store's schema, one step per version: a store at version N runs the steps after N, in
// order, in one transaction, then says N+1... in `PRAGMA user_version`. Steps are only ever
// added, never changed, so that every older store can be brought forward.
namespace brask::store::schema {

inline constexpr std::array<std::string_view, 3> kSteps = {
    // 1: sessions, their events, issues and interventions.
    R"sql(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  task TEXT NOT NULL,
  agent_type TEXT NOT NULL,
  preset TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  completed_at TEXT,
  result TEXT,
  spec TEXT
);
CREATE TABLE events (
  session_id TEXT NOT NULL, number INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE TABLE issues (
  session_id TEXT NOT NULL, number INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE TABLE interventions (
  session_id TEXT NOT NULL, number INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
)sql",
    // 2: the answers given to coding-assistant hooks; retention looks finished sessions up by age.
    R"sql(
CREATE TABLE decisions (
  session_id TEXT NOT NULL, number INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE INDEX sessions_by_end ON sessions (completed_at);
)sql",
    // 3: the server's own settings (the MCP registry, API key digests), each one JSON text.
    R"sql(
CREATE TABLE settings (name TEXT PRIMARY KEY, body TEXT NOT NULL);
)sql",
};

// The table of each store::List, in the enum's order.
inline constexpr std::array<std::string_view, 4> kListTables = {"events", "issues", "interventions",
                                                                "decisions"};

}  // namespace brask::store::schema
