#include "brask/observers/signals/model_prices.h"

#include <array>

#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

// List prices in dollars per million tokens (input, output, cache read, cache write), as the
// providers publish them; prices change, and this table is the one place to bring them up to
// date. Families are looked for in this order, so a more specific name comes before the name it
// contains ("gpt-4o-mini" before "gpt-4o", "flash-lite" before "flash").
constexpr std::array<ModelPrice, 22> kPrices = {{
    {"opus", 15.0, 75.0, 1.5, 18.75},
    {"sonnet", 3.0, 15.0, 0.3, 3.75},
    {"haiku", 1.0, 5.0, 0.1, 1.25},
    {"flash-lite", 0.1, 0.4, 0.025, 0.1},
    {"flash", 0.3, 2.5, 0.075, 0.3},
    {"gemini", 1.25, 10.0, 0.31, 1.25},
    {"gpt-4o-mini", 0.15, 0.6, 0.075, 0.15},
    {"gpt-4o", 2.5, 10.0, 1.25, 2.5},
    {"gpt-4.1-nano", 0.1, 0.4, 0.025, 0.1},
    {"gpt-4.1-mini", 0.4, 1.6, 0.1, 0.4},
    {"gpt-4.1", 2.0, 8.0, 0.5, 2.0},
    {"gpt-5-nano", 0.05, 0.4, 0.005, 0.05},
    {"gpt-5-mini", 0.25, 2.0, 0.025, 0.25},
    {"gpt-5", 1.25, 10.0, 0.125, 1.25},
    {"o4-mini", 1.1, 4.4, 0.275, 1.1},
    {"o3-mini", 1.1, 4.4, 0.55, 1.1},
    {"o3", 2.0, 8.0, 0.5, 2.0},
    {"o1", 15.0, 60.0, 7.5, 15.0},
    {"mistral-large", 2.0, 6.0, 2.0, 2.0},
    {"deepseek", 0.27, 1.1, 0.07, 0.27},
    {"llama", 0.2, 0.6, 0.2, 0.2},
    // The cost watcher's flat price, for any other model.
    {"", 3.0, 15.0, 0.3, 3.75},
}};

constexpr double kTokensPerPriceUnit = 1'000'000.0;

}  // namespace

const ModelPrice& price_for(std::string_view model) {
  const auto lowered = ascii_lowered(model);
  for (const auto& price : kPrices) {
    if (lowered.find(price.family) != std::string::npos) return price;
  }
  return kPrices.back();
}

bool is_listed(std::string_view model) {
  return !price_for(model).family.empty();
}

double call_cost(const core::event::TokenUsage& usage) {
  const auto& price = price_for(usage.model);
  return (static_cast<double>(usage.input) * price.input +
          static_cast<double>(usage.output) * price.output +
          static_cast<double>(usage.cache_read) * price.cache_read +
          static_cast<double>(usage.cache_write) * price.cache_write) /
         kTokensPerPriceUnit;
}

}  // namespace brask::observers::signals
