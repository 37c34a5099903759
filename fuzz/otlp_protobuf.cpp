// OTLP protobuf export requests, plain and gzip: the decoder refuses or reads them whole, and
// what it reads maps to events.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brask/otlp/decode.h"
#include "brask/otlp/gzip.h"
#include "otlp_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto batch = brask::otlp::decode_protobuf(bytes);
  if (batch) {
    check_batch(*batch);
  } else {
    FUZZ_CHECK(!batch.error().message.empty());
  }
  // The same bytes as a gzip body, under a small limit so that a bomb is found quickly.
  const auto inflated = brask::otlp::gunzip(bytes, 1 << 20);
  if (inflated) {
    FUZZ_CHECK(inflated->size() <= (1 << 20));
    if (const auto unpacked = brask::otlp::decode_protobuf(*inflated)) check_batch(*unpacked);
  }
  return 0;
}
