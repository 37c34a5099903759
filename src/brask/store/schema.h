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

// The statements the SQLite backend runs. Per list, {} is its table.
inline constexpr std::string_view kPutSession =
    "INSERT INTO sessions (id, source, task, agent_type, preset, status, created_at, "
    "completed_at, result, spec) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT (id) DO UPDATE SET status = ?6, completed_at = ?8, result = ?9, spec = ?10";
inline constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = ?1";
inline constexpr std::string_view kPutSetting =
    "INSERT OR REPLACE INTO settings (name, body) VALUES (?1, ?2)";
inline constexpr std::string_view kInsertItem =
    "INSERT OR REPLACE INTO {} (session_id, number, body) VALUES (?1, ?2, ?3)";
inline constexpr std::string_view kTrimItems =
    "DELETE FROM {} WHERE session_id = ?1 AND number <= ?2";
inline constexpr std::string_view kDeleteItems = "DELETE FROM {} WHERE session_id = ?1";
inline constexpr std::string_view kLoadSessions =
    "SELECT id, source, task, agent_type, preset, status, created_at, completed_at, result, spec "
    "FROM sessions ORDER BY created_at, id";
inline constexpr std::string_view kLoadItems =
    "SELECT session_id, number, body FROM {} ORDER BY session_id, number";
inline constexpr std::string_view kLoadSettings = "SELECT name, body FROM settings";
inline constexpr std::string_view kExpired =
    "SELECT id FROM sessions WHERE completed_at IS NOT NULL AND completed_at < ?1 AND "
    "status IN ('completed', 'failed', 'cancelled', 'interrupted')";
inline constexpr std::string_view kFinishedCount =
    "SELECT count(*) FROM sessions WHERE status IN ('completed', 'failed', 'cancelled', "
    "'interrupted')";
// {} is how many.
inline constexpr std::string_view kOldestFinished =
    "SELECT id FROM sessions WHERE status IN ('completed', 'failed', 'cancelled', 'interrupted') "
    "ORDER BY completed_at, id LIMIT {}";

// The table of each store::List, in the enum's order (both backends).
inline constexpr std::array<std::string_view, 4> kListTables = {"events", "issues", "interventions",
                                                                "decisions"};

}  // namespace brask::store::schema
