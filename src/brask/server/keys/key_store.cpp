#include "brask/server/keys/key_store.h"

#include <algorithm>

#include "brask/core/secret.h"
#include "brask/core/time.h"
#include "brask/core/uuid.h"

namespace brask::server::keys {

nlohmann::json to_json(const ApiKey& key) {
  return {
      {"name", key.name}, {"key", key.key}, {"scopes", key.scopes}, {"created_at", key.created_at}};
}

core::Result<std::string> new_key_text() {
  const auto uuid = core::Uuid::new_v4_secure();
  if (!uuid) return std::unexpected(uuid.error());
  auto text = uuid->to_string();
  std::erase(text, '-');
  return std::string(kKeyPrefix) + text;
}

core::Result<ApiKey> ApiKeyStore::create(std::string name, std::vector<std::string> scopes) {
  auto text = make_key_();
  if (!text) return std::unexpected(text.error());
  ApiKey key{std::move(name), std::move(*text), std::move(scopes),
             core::format_rfc3339_offset(core::utc_now())};
  insert(key);
  return key;
}

void ApiKeyStore::insert(ApiKey key) {
  const std::lock_guard lock(mutex_);
  auto text = key.key;
  keys_.insert_or_assign(std::move(text), Entry{next_order_++, std::move(key)});
}

std::optional<ApiKey> ApiKeyStore::revoke(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const auto found = keys_.find(key);
  if (found == keys_.end()) return std::nullopt;
  auto removed = std::move(found->second.key);
  keys_.erase(found);
  return removed;
}

std::vector<ApiKey> ApiKeyStore::list() const {
  std::vector<Entry> entries;
  {
    const std::lock_guard lock(mutex_);
    entries.reserve(keys_.size());
    for (const auto& [text, entry] : keys_) entries.push_back(entry);
  }
  std::ranges::sort(entries, {}, &Entry::order);
  std::vector<ApiKey> keys;
  keys.reserve(entries.size());
  for (auto& entry : entries) keys.push_back(std::move(entry.key));
  return keys;
}

std::optional<std::vector<std::string>> ApiKeyStore::scopes_of(std::string_view text) const {
  // Not a map look-up: its comparisons would stop at the first differing character.
  const std::lock_guard lock(mutex_);
  const Entry* found = nullptr;
  for (const auto& [key, entry] : keys_) {
    if (core::same_secret(text, key)) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  return found->key.scopes;
}

ApiKeyStore& api_keys() {
  // Initialised exactly once, even when the first requests arrive together; never destroyed, so
  // a request still running at exit cannot find it gone.
  static auto* const store = new ApiKeyStore();
  return *store;
}

}  // namespace brask::server::keys
