#pragma once

#include <array>
#include <string_view>

// The PostgreSQL store's schema and statements, all in one place. The tables are the SQLite
// store's; the version lives in a one-row table, and the steps that bring an older database
// forward run in one transaction under an advisory lock (two servers starting together migrate
// once). Steps are only ever added, never changed.
namespace brask::store::pg_schema {

inline constexpr std::string_view kVersionTable =
    "CREATE TABLE IF NOT EXISTS brask_schema (version INTEGER NOT NULL)";
inline constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock(8128447306419337)";
inline constexpr std::string_view kReadVersion = "SELECT max(version) FROM brask_schema";
inline constexpr std::string_view kClearVersion = "DELETE FROM brask_schema";
inline constexpr std::string_view kWriteVersion = "INSERT INTO brask_schema (version) VALUES ($1)";

inline constexpr std::array<std::string_view, 2> kSteps = {
    // 1: sessions, their lists (events, issues, interventions, hook decisions) and the server's
    // settings (the MCP registry, API key digests), bodies as JSON text.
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
CREATE INDEX sessions_by_end ON sessions (completed_at);
CREATE TABLE events (
  session_id TEXT NOT NULL, number BIGINT NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE TABLE issues (
  session_id TEXT NOT NULL, number BIGINT NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE TABLE interventions (
  session_id TEXT NOT NULL, number BIGINT NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE TABLE decisions (
  session_id TEXT NOT NULL, number BIGINT NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY (session_id, number));
CREATE TABLE settings (name TEXT PRIMARY KEY, body TEXT NOT NULL);
)sql",
    // 2: which server drives a session, until when.
    R"sql(
CREATE TABLE leases (
  session_id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  address TEXT NOT NULL,
  expires_at TIMESTAMPTZ NOT NULL);
)sql",
};

// Statements the writer prepares, by name. Upserts throughout: a group tried again after a commit
// whose answer was lost writes the same rows, not doubled ones.
inline constexpr std::string_view kPutSession =
    "INSERT INTO sessions (id, source, task, agent_type, preset, status, created_at, "
    "completed_at, result, spec) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (id) DO UPDATE SET status = $6, completed_at = $8, result = $9, spec = $10";
inline constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE id = $1";
inline constexpr std::string_view kDeleteLease = "DELETE FROM leases WHERE session_id = $1";
// Every commit tells the servers listening which sessions it changed, and which settings
// (delivered once committed; a setting's word also names the store that wrote it).
inline constexpr std::string_view kSettingsChannel = "brask_settings";
inline constexpr std::string_view kNotify = "SELECT pg_notify('brask_changes', $1)";
inline constexpr std::string_view kNotifySetting = "SELECT pg_notify('brask_settings', $1)";
inline constexpr std::string_view kListen = "LISTEN brask_changes; LISTEN brask_settings";
inline constexpr std::string_view kPutSetting =
    "INSERT INTO settings (name, body) VALUES ($1, $2) "
    "ON CONFLICT (name) DO UPDATE SET body = excluded.body";
// Per list; {} is its table.
inline constexpr std::string_view kInsertItem =
    "INSERT INTO {} (session_id, number, body) VALUES ($1, $2, $3) "
    "ON CONFLICT (session_id, number) DO UPDATE SET body = excluded.body";
inline constexpr std::string_view kTrimItems =
    "DELETE FROM {} WHERE session_id = $1 AND number <= $2";
inline constexpr std::string_view kDeleteItems = "DELETE FROM {} WHERE session_id = $1";

// Load, on a connection of its own.
inline constexpr std::string_view kLoadSessions =
    "SELECT id, source, task, agent_type, preset, status, created_at, coalesce(completed_at, ''), "
    "coalesce(result, ''), coalesce(spec, '') FROM sessions ORDER BY created_at, id";
inline constexpr std::string_view kLoadItems =
    "SELECT session_id, number, body FROM {} ORDER BY session_id, number";
inline constexpr std::string_view kLoadSettings = "SELECT name, body FROM settings";

// Leases. A claim takes the lease when it is free, run out, ours, or held under our address (an
// earlier process of ours); either way it answers who holds it now and for how long.
inline constexpr std::string_view kClaim = R"sql(
WITH claimed AS (
  INSERT INTO leases AS l (session_id, owner, address, expires_at)
  VALUES ($1, $2, $3, now() + $4 * interval '1 millisecond')
  ON CONFLICT (session_id) DO UPDATE SET owner = excluded.owner, address = excluded.address,
    expires_at = excluded.expires_at
  WHERE l.owner = excluded.owner OR l.address = excluded.address OR l.expires_at < now()
  RETURNING owner, address, expires_at)
SELECT owner, address, ceil(extract(epoch FROM expires_at - now()) * 1000)::bigint FROM claimed
UNION ALL
SELECT owner, address, ceil(extract(epoch FROM expires_at - now()) * 1000)::bigint FROM leases
WHERE session_id = $1 AND NOT EXISTS (SELECT 1 FROM claimed))sql";
inline constexpr std::string_view kRelease =
    "DELETE FROM leases WHERE session_id = $1 AND owner = $2";
// A server stopping lets its leases run out now, so that the others take its sessions at once.
inline constexpr std::string_view kLetGo =
    "UPDATE leases SET expires_at = now() - interval '1 millisecond' WHERE owner = $1";
// Sessions whose server stopped renewing their leases, longest run out first.
inline constexpr std::string_view kOrphans =
    "SELECT session_id FROM leases WHERE expires_at < now() ORDER BY expires_at LIMIT $1";
// The addresses of the other servers that drive sessions now.
inline constexpr std::string_view kOthers =
    "SELECT DISTINCT address FROM leases WHERE expires_at > now() AND owner <> $1 "
    "ORDER BY address";
inline constexpr std::string_view kRenew =
    "UPDATE leases SET expires_at = now() + $2 * interval '1 millisecond' WHERE owner = $1 "
    "RETURNING session_id";

// One session, for a server that follows what others write.
inline constexpr std::string_view kLoadSession =
    "SELECT id, source, task, agent_type, preset, status, created_at, coalesce(completed_at, ''), "
    "coalesce(result, ''), coalesce(spec, '') FROM sessions WHERE id = $1";
// Every list's items past the numbers given, in one statement (one snapshot): the list's index
// in `List` order, the number, the body.
inline constexpr std::string_view kLoadSessionItems = R"sql(
SELECT 0, number, body FROM events WHERE session_id = $1 AND number > $2
UNION ALL SELECT 1, number, body FROM issues WHERE session_id = $1 AND number > $3
UNION ALL SELECT 2, number, body FROM interventions WHERE session_id = $1 AND number > $4
UNION ALL SELECT 3, number, body FROM decisions WHERE session_id = $1 AND number > $5
ORDER BY 1, 2)sql";
inline constexpr std::string_view kSessionIds = "SELECT id FROM sessions";

// Retention.
inline constexpr std::string_view kExpired =
    "SELECT id FROM sessions WHERE completed_at IS NOT NULL AND completed_at < $1 AND "
    "status IN ('completed', 'failed', 'cancelled', 'interrupted')";
inline constexpr std::string_view kFinishedCount =
    "SELECT count(*) FROM sessions WHERE status IN ('completed', 'failed', 'cancelled', "
    "'interrupted')";
inline constexpr std::string_view kOldestFinished =
    "SELECT id FROM sessions WHERE status IN ('completed', 'failed', 'cancelled', 'interrupted') "
    "ORDER BY completed_at, id LIMIT $1";
// The store's size: its tables with their indexes and TOAST.
inline constexpr std::string_view kSize =
    "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0) FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND "
    "c.relkind = 'r' AND c.relname IN ('sessions', 'events', 'issues', 'interventions', "
    "'decisions', 'settings', 'leases', 'brask_schema')";

}  // namespace brask::store::pg_schema
