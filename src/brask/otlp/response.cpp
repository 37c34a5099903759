/*
 * Encodes an ExportResult as an ExportTraceServiceResponse in protobuf or JSON: an empty message
 * on full success, and otherwise a partial_success carrying the rejected count and the error
 * message.
 */
#include "brask/otlp/response.h"

#include <protozero/pbf_writer.hpp>

#include <nlohmann/json.hpp>

namespace brask::otlp {
namespace {
bool is_full_success(const ExportResult& result) {
  return result.rejected_spans == 0 && result.error_message.empty();
}
}  // namespace

std::string response_protobuf(const ExportResult& result) {
  std::string out;
  if (is_full_success(result)) return out;
  protozero::pbf_writer response(out);
  // partial_success is field 1, and inside it rejected_spans is 1 and error_message is 2; a zero
  // count or an empty message is left out, as protobuf defaults.
  protozero::pbf_writer partial(response, 1);  // partial_success
  if (result.rejected_spans != 0) {
    partial.add_int64(1, static_cast<std::int64_t>(result.rejected_spans));
  }
  if (!result.error_message.empty()) partial.add_string(2, result.error_message);
  partial.commit();
  return out;
}

std::string response_json(const ExportResult& result) {
  nlohmann::json out = nlohmann::json::object();
  if (!is_full_success(result)) {
    // 64-bit integers as text, as the JSON mapping writes them.
    out["partialSuccess"] = {{"rejectedSpans", std::to_string(result.rejected_spans)},
                             {"errorMessage", result.error_message}};
  }
  // Invalid UTF-8 in error_message is replaced rather than making dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brask::otlp
