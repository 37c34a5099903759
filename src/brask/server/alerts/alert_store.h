#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/server/alerts/rule.h"

namespace brask::server::alerts {

// The states of one delivery: waiting in the outbox, under way, and how it ended.
enum class DeliveryStatus : std::uint8_t { Queued, Sending, Retrying, Delivered, Failed };
std::string_view status_name(DeliveryStatus status);

// One alert sent (or to be sent) to one rule's URL, with how its attempts went.
struct Delivery {
  std::uint64_t id = 0;
  std::string rule_id;
  std::string url;
  BodyFormat format = BodyFormat::Json;
  AlertKind kind = AlertKind::Issue;
  std::string session_id;
  std::string body;  // the JSON text posted
  DeliveryStatus status = DeliveryStatus::Queued;
  std::uint32_t attempts = 0;
  std::string last_error;
  std::optional<unsigned> http_status;
  std::string created_at;
  std::string updated_at;
};

nlohmann::json delivery_to_json(const Delivery& delivery);

// Where rules and the outbox of deliveries are kept. In memory here; a durable store backs the
// same calls so that rules and undelivered alerts outlive a restart.
class AlertStore {
 public:
  virtual ~AlertStore() = default;
  virtual std::vector<AlertRule> rules() const = 0;
  virtual void add_rule(AlertRule rule) = 0;
  virtual bool remove_rule(std::string_view id) = 0;
  // Adds a delivery under a fresh id (answered) or, when it has one, writes its new state.
  virtual std::uint64_t put_delivery(Delivery delivery) = 0;
  // The newest `limit` deliveries, newest first.
  virtual std::vector<Delivery> deliveries(std::size_t limit) const = 0;
  // Deliveries not yet ended (queued, sending, retrying), oldest first: what a restart resumes.
  virtual std::vector<Delivery> unfinished() const = 0;
};

// Rules at most; adding more is refused.
inline constexpr std::size_t kMaxRules = 100;
// Deliveries kept in memory; the oldest ended ones go first.
inline constexpr std::size_t kMaxKeptDeliveries = 1'000;

class MemoryAlertStore final : public AlertStore {
 public:
  std::vector<AlertRule> rules() const override;
  void add_rule(AlertRule rule) override;
  bool remove_rule(std::string_view id) override;
  std::uint64_t put_delivery(Delivery delivery) override;
  std::vector<Delivery> deliveries(std::size_t limit) const override;
  std::vector<Delivery> unfinished() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<AlertRule> rules_;
  std::map<std::uint64_t, Delivery> deliveries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace brask::server::alerts
