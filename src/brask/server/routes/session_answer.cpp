/*
 * Builds the not-found answer once, as a function-local static, and returns copies of it.
 */
#include "brask/server/routes/session_answer.h"

#include "brask/server/texts.h"

namespace brask::server::routes {

http::Response session_not_found() {
  static const auto answer =
      http::Response::json(nlohmann::json{{"error", texts::kSessionNotFound}});
  return answer;
}

}  // namespace brask::server::routes
