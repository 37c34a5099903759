// The event reader on an agent's own JSON: one event or an array, all or nothing; what reads is
// written back in the stream form, and that form reads back to the same event.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "brask/core/event_json.h"
#include "check.h"

namespace {

namespace core = brask::core;

core::EventReadOptions options() {
  core::EventReadOptions read;
  read.default_agent_id = "agent";
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const auto read = core::events_from_json(value, options());
  if (!read) {
    FUZZ_CHECK(!read.error().message().empty());
    FUZZ_CHECK(!value.is_array() || read.error().index < value.size());
    return 0;
  }
  FUZZ_CHECK(read->size() == (value.is_array() ? value.size() : 1));
  for (const auto& event : *read) {
    const auto written = core::event_to_ordered_json(event);
    if (!written) continue;  // a structured content the stream form cannot hold
    const auto text = written->dump();
    const auto again = core::event_from_json(nlohmann::json::parse(text), options());
    FUZZ_CHECK(again.has_value());
    const auto rewritten = core::event_to_ordered_json(*again);
    FUZZ_CHECK(rewritten && rewritten->dump() == text);
  }
  return 0;
}
