/*
 * Keeps alert rules in the durable store as one JSON array setting, while deliveries stay in an
 * in-memory store. Every add or remove rewrites the whole array under changing_, and reload
 * replaces the in-memory rules with what the setting holds.
 */
#include "brask/server/alerts/kept_alert_store.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "brask/core/log.h"

namespace brask::server::alerts {
namespace {

inline constexpr std::string_view kSetting = "alert_rules";
inline constexpr std::string_view kLogUnreadable = "Kept alert rule does not read: left out";

}  // namespace

KeptAlertStore::KeptAlertStore(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  reload();
}

void KeptAlertStore::reload() {
  auto settings = store_->load_settings();
  // Missing settings, a missing entry or text that is not a JSON array leave the current rules
  // untouched.
  if (!settings) return;
  const auto found = settings->find(kSetting);
  if (found == settings->end()) return;
  const auto kept = nlohmann::json::parse(found->second, nullptr, false);
  if (!kept.is_array()) return;
  std::lock_guard lock(changing_);
  // Clears every rule first, so rules removed by another writer disappear.
  for (const auto& rule : memory_.rules()) memory_.remove_rule(rule.id);
  for (const auto& item : kept) {
    auto rule = read_rule(item);
    // read_rule does not read the id, so a rule that reads but has no string id is skipped and
    // logged as "no id".
    if (!rule || !item.contains("id") || !item["id"].is_string()) {
      core::logger(core::kLogStore)
          ->warn("{} error={}", kLogUnreadable,
                 core::log_value(rule ? std::string("no id") : rule.error().message));
      continue;
    }
    rule->id = item["id"].get<std::string>();
    rule->created_at = item.value("created_at", "");
    memory_.add_rule(std::move(*rule));
  }
}

void KeptAlertStore::add_rule(AlertRule rule) {
  std::lock_guard lock(changing_);
  memory_.add_rule(std::move(rule));
  keep_rules();
}

bool KeptAlertStore::remove_rule(std::string_view id) {
  std::lock_guard lock(changing_);
  const bool removed = memory_.remove_rule(id);
  if (removed) keep_rules();
  return removed;
}

// Called with changing_ held, so the written array matches the change just made.
void KeptAlertStore::keep_rules() {
  auto kept = nlohmann::json::array();
  for (const auto& rule : memory_.rules()) kept.push_back(rule_to_json(rule));
  store_->put_setting(kSetting, kept.dump());
}

}  // namespace brask::server::alerts
