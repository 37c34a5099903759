/*
 * Builds the server's own Response values for handlers: JSON written compactly from either
 * nlohmann JSON type, plain text, raw bytes under a given media type, and a 503 retry answer. It
 * also gives header lookup on a Request. Each factory starts from a default Response, so status is
 * 200 unless set and no extra headers are present.
 */
#include "brask/server/http/message.h"

#include <algorithm>

#include "brask/server/texts.h"

namespace brask::server::http {

std::string_view Request::header(std::string_view lower_name) const {
  const auto found = headers.find(std::string(lower_name));
  // An absent header and one sent with an empty value both come back as an empty view, so callers
  // cannot tell them apart.
  return found == headers.end() ? std::string_view{} : std::string_view(found->second);
}

namespace {

// Either JSON type: sorted members, or members in the order they were set.
template <typename Json>
Response json_response(const Json& value, unsigned status) {
  Response response;
  response.status = status;
  response.content_type = texts::kTypeJson;
  // Invalid UTF-8 in a stored text is written with replacement characters, never an exception.
  response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

}  // namespace

Response Response::json(const nlohmann::json& value, unsigned status) {
  return json_response(value, status);
}

Response Response::json_in_order(const nlohmann::ordered_json& value, unsigned status) {
  return json_response(value, status);
}

Response Response::text(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.content_type = texts::kTypeText;
  response.body = std::move(body);
  return response;
}

// The delay is clamped to at least one second: 0 or -5 gives "Retry-After: 1", and 30 gives "30".
Response Response::retry_later(std::string_view error, long long retry_after_seconds) {
  auto response = json(nlohmann::json{{"error", error}}, 503);
  response.headers.emplace_back("Retry-After", std::to_string(std::max(1LL, retry_after_seconds)));
  return response;
}

// No status is set here, so the answer keeps the default 200; callers that need another status set
// it afterwards.
Response Response::bytes(std::string_view content_type, std::string_view body) {
  Response response;
  response.content_type = content_type;
  response.body = body;
  return response;
}

}  // namespace brask::server::http
