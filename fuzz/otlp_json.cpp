// OTLP JSON export requests: the decoder refuses or reads them whole, and what it reads maps to
// events.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brask/otlp/decode.h"
#include "otlp_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto batch = brask::otlp::decode_json(text);
  if (batch) {
    check_batch(*batch);
  } else {
    FUZZ_CHECK(!batch.error().message.empty());
  }
  return 0;
}
