#pragma once

#include <string_view>

// The store's messages, each in one place. Open errors take the path, then a detail.
namespace brask::store::texts {

inline constexpr std::string_view kKindSqlite = "sqlite";
inline constexpr std::string_view kKindPostgres = "postgresql";
inline constexpr std::string_view kMemberPath = "path";
inline constexpr std::string_view kMemberUrl = "url";
// Every open error starts so: callers tell a store that cannot be opened from other failures.
inline constexpr std::string_view kOpenPrefix = "cannot open the store";
inline constexpr std::string_view kNoDirectory =
    "cannot open the store {}: directory {} does not exist";
inline constexpr std::string_view kDirectoryNotWritable =
    "cannot open the store {}: directory {} cannot be written";
inline constexpr std::string_view kCannotOpen = "cannot open the store {}: {}";
inline constexpr std::string_view kInUse = "cannot open the store {}: another server has it open{}";
inline constexpr std::string_view kNotADatabase =
    "cannot open the store {}: the file is not a SQLite database{}";
inline constexpr std::string_view kCorrupt =
    "cannot open the store {}: the database is corrupt ({})";
inline constexpr std::string_view kNewerSchema =
    "cannot open the store {}: it was written by a newer version of brask_sdk (schema {}, this "
    "version reads up to {})";
inline constexpr std::string_view kBadUrl = "cannot open the store {}: not a valid URL ({})";
inline constexpr std::string_view kCannotConnect = "cannot open the store {}: cannot connect ({})";
inline constexpr std::string_view kLogWritesFailing =
    "Store writes failing: answering writes 503 until a commit succeeds";
inline constexpr std::string_view kLogWritesBack = "Store writes succeed again";
inline constexpr std::string_view kLogReconnected = "Store connection made again";
inline constexpr std::string_view kNotConnected = "not connected; trying again shortly";
inline constexpr std::string_view kLogMigrated = "Store schema brought forward";
inline constexpr std::string_view kLogRetention = "Store retention deleted finished sessions";

}  // namespace brask::store::texts
