/*
 * Keeps alert rules and an outbox of deliveries in memory behind one mutex, and turns a delivery
 * into JSON. put_delivery both adds and updates: it gives new deliveries ids from a counter that
 * starts at 1, then trims ended deliveries from the lowest id up while the outbox is over its cap.
 * deliveries() reads from the highest id down, and unfinished() from the lowest up. Every call
 * returns copies made under the lock.
 */
#include "brask/server/alerts/alert_store.h"

#include <algorithm>
#include <array>

namespace brask::server::alerts {
namespace {

// The order follows DeliveryStatus; at() throws std::out_of_range for any value past the fifth.
constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "sending", "retrying",
                                                          "delivered", "failed"};

// Only Delivered and Failed are final; only these may be trimmed, and they are left out of
// unfinished().
bool ended(DeliveryStatus status) {
  return status == DeliveryStatus::Delivered || status == DeliveryStatus::Failed;
}

}  // namespace

std::string_view status_name(DeliveryStatus status) {
  return kStatusNames.at(static_cast<std::size_t>(status));
}

nlohmann::json delivery_to_json(const Delivery& delivery) {
  // Any format other than Json is written as "slack"; a missing http_status becomes null, and the
  // body is left out.
  return {{"id", delivery.id},
          {"rule_id", delivery.rule_id},
          {"url", delivery.url},
          {"format", delivery.format == BodyFormat::Json ? "json" : "slack"},
          {"kind", kind_name(delivery.kind)},
          {"session_id", delivery.session_id},
          {"status", status_name(delivery.status)},
          {"attempts", delivery.attempts},
          {"last_error", delivery.last_error},
          {"http_status",
           delivery.http_status ? nlohmann::json(*delivery.http_status) : nlohmann::json()},
          {"created_at", delivery.created_at},
          {"updated_at", delivery.updated_at}};
}

std::vector<AlertRule> MemoryAlertStore::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

void MemoryAlertStore::add_rule(AlertRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

bool MemoryAlertStore::remove_rule(std::string_view id) {
  std::lock_guard lock(mutex_);
  // Every rule with that id is removed, and true means at least one was.
  return std::erase_if(rules_, [id](const AlertRule& rule) { return rule.id == id; }) > 0;
}

std::uint64_t MemoryAlertStore::put_delivery(Delivery delivery) {
  std::lock_guard lock(mutex_);
  // An id of 0 marks a new delivery; any other id overwrites or inserts under that key.
  if (delivery.id == 0) delivery.id = next_id_++;
  const auto id = delivery.id;
  deliveries_.insert_or_assign(id, std::move(delivery));
  // Over the cap, the oldest ended deliveries go; those still owed are kept.
  for (auto at = deliveries_.begin();
       deliveries_.size() > kMaxKeptDeliveries && at != deliveries_.end();) {
    at = ended(at->second.status) ? deliveries_.erase(at) : std::next(at);
  }
  return id;
}

std::vector<Delivery> MemoryAlertStore::deliveries(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  // A limit of 0 gives an empty list.
  for (auto at = deliveries_.rbegin(); at != deliveries_.rend() && out.size() < limit; ++at) {
    out.push_back(at->second);
  }
  return out;
}

std::vector<Delivery> MemoryAlertStore::unfinished() const {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> out;
  for (const auto& [id, delivery] : deliveries_) {
    if (!ended(delivery.status)) out.push_back(delivery);
  }
  return out;
}

}  // namespace brask::server::alerts
