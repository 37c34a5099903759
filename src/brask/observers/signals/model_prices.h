#pragma once

#include <string_view>

#include "brask/core/events.h"

// What one model call costs, from a per-model price table.
namespace brask::observers::signals {

// List prices in dollars per million tokens. Prompt-cache reads and writes have prices of their
// own (providers charge a fraction of the input price for reads and a premium for writes).
struct ModelPrice {
  std::string_view family;  // matched, lower case, anywhere in the model's name
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_write = 0.0;
  bool operator==(const ModelPrice&) const = default;
};

// The price of the first family in the table (model_prices.cpp) that the model's name contains,
// without regard to letter case. Models the table does not know, and an empty name, cost what the
// cost watcher charges for every model: 3 dollars per million input tokens and 15 per million
// output tokens, with cache reads at a tenth of the input price and cache writes at a quarter more.
const ModelPrice& price_for(std::string_view model);

// Whether the table names the model's family (else it is charged the flat price above).
bool is_listed(std::string_view model);

// The call's cost in dollars: every kind of token at its price.
double call_cost(const core::event::TokenUsage& usage);

}  // namespace brask::observers::signals
