#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brask/server/alerts/alert_store.h"
#include "brask/store/store.h"

// Alert rules kept in the durable store (one setting, rewritten on every change), so that they
// outlive a restart; deliveries stay in memory.
namespace brask::server::alerts {

class KeptAlertStore final : public AlertStore {
 public:
  // Takes back the rules `store` kept (a rule that does not read is left out, and said).
  explicit KeptAlertStore(std::shared_ptr<store::Store> store);
  // Takes the rules back as the store keeps them now (another server sharing it changed them).
  void reload();

  std::vector<AlertRule> rules() const override { return memory_.rules(); }
  void add_rule(AlertRule rule) override;
  bool remove_rule(std::string_view id) override;
  std::uint64_t put_delivery(Delivery delivery) override {
    return memory_.put_delivery(std::move(delivery));
  }
  std::vector<Delivery> deliveries(std::size_t limit) const override {
    return memory_.deliveries(limit);
  }
  std::vector<Delivery> unfinished() const override { return memory_.unfinished(); }

 private:
  void keep_rules();

  std::shared_ptr<store::Store> store_;
  MemoryAlertStore memory_;
  std::mutex changing_;  // one change and its write at a time, so the store gets them in order
};

}  // namespace brask::server::alerts
