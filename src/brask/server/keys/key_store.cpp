/*
 * Keeps API keys in a map keyed by the SHA-256 digest of the key text, with a running order number
 * so that listings come out oldest first. Every change takes the mutex and, through
 * changed_locked, hands the listener the kept form. That form holds digests and a shortened shown
 * text, never key texts. restore rebuilds the map from it, so after a restart a key is still
 * matched by the digest of the text presented, but its stored text is only the shown prefix.
 */
#include "brask/server/keys/key_store.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "brask/core/secret.h"
#include "brask/core/time.h"
#include "brask/core/uuid.h"

namespace brask::server::keys {
namespace {

// The SHA-256 of `text` in lower-case hex.
std::string digest_of(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  // For SHA-256 the length comes back as 32, so the hex string has 64 characters.
  EVP_Digest(text.data(), text.size(), sum.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) hex += fmt::format("{:02x}", sum[k]);
  return hex;
}

std::string shown(std::string_view text) {
  // With kShownLength 11 this gives "bk_" and the first 8 hex digits, followed by the ellipsis.
  return std::string(text.substr(0, kShownLength)) + std::string(kElided);
}

}  // namespace

nlohmann::json to_json(const ApiKey& key) {
  return {
      {"name", key.name}, {"key", key.key}, {"scopes", key.scopes}, {"created_at", key.created_at}};
}

core::Result<std::string> new_key_text() {
  const auto uuid = core::Uuid::new_v4_secure();
  if (!uuid) return std::unexpected(uuid.error());
  auto text = uuid->to_string();
  // The UUID's text has 36 characters, four of them hyphens. Removing the hyphens leaves 32 hex
  // digits after the prefix.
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
  auto digest = digest_of(key.key);
  // A new order number is taken even when a record with the same digest is replaced, so the
  // replaced key moves to the end of listings.
  keys_.insert_or_assign(digest, Entry{next_order_++, std::move(key), digest});
  changed_locked();
}

std::optional<ApiKey> ApiKeyStore::revoke(std::string_view key) {
  const std::lock_guard lock(mutex_);
  auto found = keys_.find(digest_of(key));
  // A key issued before a restart is revoked by the text it is shown by.
  if (found == keys_.end()) {
    // A restored record holds the shown prefix in place of the full text. This linear scan lets
    // such a key be revoked by that shown text, ellipsis included.
    found =
        std::ranges::find_if(keys_, [key](const auto& item) { return item.second.key.key == key; });
  }
  if (found == keys_.end()) return std::nullopt;
  auto removed = std::move(found->second.key);
  keys_.erase(found);
  changed_locked();
  return removed;
}

std::vector<ApiKey> ApiKeyStore::list() const {
  // Records are copied under the lock and sorted after the lock is released, which keeps the lock
  // held only briefly.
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
  const auto digest = digest_of(text);
  const std::lock_guard lock(mutex_);
  const Entry* found = nullptr;
  for (const auto& [kept, entry] : keys_) {
    // The loop does not stop at a match, so every record is compared on each call.
    if (core::same_secret(digest, kept)) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  return found->key.scopes;
}

nlohmann::json ApiKeyStore::kept_form() const {
  const std::lock_guard lock(mutex_);
  return kept_form_locked();
}

nlohmann::json ApiKeyStore::kept_form_locked() const {
  std::vector<const Entry*> entries;
  for (const auto& [digest, entry] : keys_) entries.push_back(&entry);
  std::ranges::sort(entries, {}, &Entry::order);
  auto kept = nlohmann::json::array();
  for (const auto* entry : entries) {
    const auto& key = entry->key;
    // A key issued in this process's life is shown by its prefix once kept; one restored is
    // shown already.
    const bool restored = key.key.ends_with(kElided);
    kept.push_back({{"name", key.name},
                    {"digest", entry->digest},
                    {"shown", restored ? key.key : shown(key.key)},
                    {"scopes", key.scopes},
                    {"created_at", key.created_at}});
  }
  return kept;
}

std::size_t ApiKeyStore::restore(const nlohmann::json& kept) {
  const std::lock_guard lock(mutex_);
  // The map is cleared before the input is checked, so input that is not an array leaves no keys
  // and answers 0. next_order_ is not reset. restore never calls the listener, so taking back a
  // kept form does not write it straight back.
  keys_.clear();
  if (!kept.is_array()) return 0;
  for (const auto& item : kept) {
    try {
      ApiKey key{item.at("name").get<std::string>(), item.at("shown").get<std::string>(),
                 item.at("scopes").get<std::vector<std::string>>(),
                 item.at("created_at").get<std::string>()};
      auto digest = item.at("digest").get<std::string>();
      keys_.insert_or_assign(digest, Entry{next_order_++, std::move(key), digest});
    } catch (const nlohmann::json::exception&) {
      continue;  // a record that does not read is left out
    }
  }
  // This counts the records that are in the map afterwards, so two items with the same digest
  // count once.
  return keys_.size();
}

void ApiKeyStore::on_change(std::function<void(const nlohmann::json&)> listener) {
  const std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void ApiKeyStore::changed_locked() const {
  // The listener runs with mutex_ held, so it must not call back into this store: std::mutex is
  // not recursive.
  if (listener_) listener_(kept_form_locked());
}

ApiKeyStore& api_keys() {
  // Initialised exactly once, even when the first requests arrive together; never destroyed, so
  // a request still running at exit cannot find it gone.
  static auto* const store = new ApiKeyStore();
  return *store;
}

}  // namespace brask::server::keys
