/*
 * Builds {"updated": true} and puts the request body under the given member, so the caller echoes
 * back what it was sent.
 */
#include "brask/server/routes/acknowledge.h"

namespace brask::server::routes {

http::Response updated_echo(std::string_view member, nlohmann::json body) {
  nlohmann::json answer = nlohmann::json::object();
  answer["updated"] = true;
  answer[member] = std::move(body);
  return http::Response::json(answer);
}

}  // namespace brask::server::routes
