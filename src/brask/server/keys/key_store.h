#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/error.h"

// API keys issued to operators and integrations. When the server asks for a token, a key is
// accepted in its place with the key's scopes (http/access.h). Kept in memory for the life of
// the process and, with a durable store, written there as digests: a key's text never reaches
// the disk, so a key issued before a restart is known by its digest and shown by its first
// characters.
namespace brask::server::keys {

inline constexpr std::string_view kKeyPrefix = "bk_";

struct ApiKey {
  std::string name;
  // "bk_" and 32 lower-case hex digits; for a key issued before a restart, its first
  // kShownLength characters and an ellipsis (the text itself was never kept).
  std::string key;
  std::vector<std::string> scopes;
  std::string created_at;  // RFC 3339 with the offset +00:00
};

// The characters of a key kept in clear beside its digest: "bk_" and 8 hex digits.
inline constexpr std::size_t kShownLength = 11;
inline constexpr std::string_view kElided = "\u2026";

// {"created_at", "key", "name", "scopes"}.
nlohmann::json to_json(const ApiKey& key);

// "bk_" followed by the hex digits of a version-4 UUID drawn from the system's cryptographic
// source; fails only when that source does.
[[nodiscard]] core::Result<std::string> new_key_text();

class ApiKeyStore {
 public:
  using KeyMaker = std::function<core::Result<std::string>()>;

  explicit ApiKeyStore(KeyMaker make_key = new_key_text) : make_key_(std::move(make_key)) {}

  // Issues a key with fresh text and keeps it; nothing is kept when no text could be made.
  [[nodiscard]] core::Result<ApiKey> create(std::string name, std::vector<std::string> scopes);
  // Keeps `key` under its text, replacing a record with the same text.
  void insert(ApiKey key);
  // Removes the record with this text and gives it back; nullopt when there was none.
  std::optional<ApiKey> revoke(std::string_view key);
  // A copy of every record, oldest first.
  std::vector<ApiKey> list() const;
  // The scopes of the key with this text, or nullopt when there is none. Every key is compared
  // whole, so the time taken does not tell how much of a guess was right.
  std::optional<std::vector<std::string>> scopes_of(std::string_view text) const;

  // The records as a durable store keeps them: digests and shown prefixes, never key texts.
  nlohmann::json kept_form() const;
  // Replaces every record with those of `kept` (a kept form); records that do not read are left
  // out. Answers how many were taken.
  std::size_t restore(const nlohmann::json& kept);
  // Called with the kept form after every change, under the store's lock (so in order); empty:
  // nothing is called.
  void on_change(std::function<void(const nlohmann::json&)> listener);

 private:
  struct Entry {
    std::uint64_t order;
    ApiKey key;
    std::string digest;  // SHA-256 of the key text, in hex
  };

  nlohmann::json kept_form_locked() const;
  void changed_locked() const;

  KeyMaker make_key_;
  mutable std::mutex mutex_;
  std::uint64_t next_order_ = 0;
  std::map<std::string, Entry, std::less<>> keys_;  // by digest
  std::function<void(const nlohmann::json&)> listener_;
};

// The process-wide store, created on first use.
ApiKeyStore& api_keys();

}  // namespace brask::server::keys
