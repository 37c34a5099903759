#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brask/core/contracts.h"
#include "brask/observers/figures.h"

namespace brask::observers {

// Cost at a flat price per million tokens, whatever the model: 3 dollars for input, 15 for
// output, cache tokens free. Answers on token usage only.
class CostWatcher final : public core::Observer {
 public:
  static constexpr std::string_view kName = "cost";
  static constexpr std::string_view kDimension = "cost";
  static constexpr double kInputDollarsPerMillion = 3.0;
  static constexpr double kOutputDollarsPerMillion = 15.0;

  std::string_view name() const override { return kName; }
  std::string_view dimension() const override { return kDimension; }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override;
  void observe_history(const core::CycleHistory& history,
                       std::vector<core::Observation>& out) override;

  double total_cost() const;
  // The turn costs shown so far: their number, sum and the latest.
  figures::Tally<double> turn_costs() const;

 private:
  // Counts the event in; for token usage, also makes its record (through `make`, which gives the
  // record to fill). Called with the lock held.
  template <typename Make>
  void take(const core::AgentEvent& event, Make&& make);
  // Records view the model's name, interned once, rather than each own a copy of it.
  void set_model(core::Observation& record, const std::string& model);

  mutable std::mutex mutex_;
  double total_cost_ = 0.0;
  figures::Tally<double> turn_costs_;
  std::optional<std::string> last_model_;
  std::optional<std::string_view> last_model_view_;  // none when it could not be interned
};

}  // namespace brask::observers
