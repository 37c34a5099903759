#include "brask/server/routes/meta.h"

#include <cstdint>

#include <fmt/format.h>

#include "brask/server/http/readers.h"

namespace brask::server::routes::meta {
namespace texts {
inline constexpr std::string_view kNotEnoughData = "not_enough_data";
inline constexpr std::string_view kNeedsSessions = "Meta-harness requires {}+ completed sessions";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Completed sessions the meta-harness needs before it proposes anything.
constexpr std::uint64_t kSessionsNeeded = 20;

// {"<list>": [], "total": 0}: a list the meta-harness has nothing for yet.
Response empty_list(const char* list) {
  return Response::json(json{{list, json::array()}, {"total", 0}});
}

}  // namespace

asio::awaitable<Response> improve(const AppState&, Context& context) {
  // The body is not used, but it must be JSON like every other body.
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  // The meta-harness keeps no session history, so it counts none.
  static const auto needs_sessions =
      fmt::format(fmt::runtime(texts::kNeedsSessions), kSessionsNeeded);
  static const auto answer = Response::json(json{{"status", texts::kNotEnoughData},
                                                 {"message", needs_sessions},
                                                 {"sessions_needed", kSessionsNeeded},
                                                 {"current_sessions", 0}});
  co_return answer;
}

asio::awaitable<Response> weaknesses(const AppState&, Context&) {
  static const auto answer = empty_list("weaknesses");
  co_return answer;
}

asio::awaitable<Response> edits(const AppState&, Context&) {
  static const auto answer = empty_list("edits");
  co_return answer;
}

asio::awaitable<Response> accept_edit(const AppState&, Context& context) {
  co_return Response::json(json{{"accepted", context.params.at("id")}});
}

asio::awaitable<Response> reject_edit(const AppState&, Context& context) {
  co_return Response::json(json{{"rejected", context.params.at("id")}});
}

asio::awaitable<Response> ab_tests(const AppState&, Context&) {
  static const auto answer = empty_list("ab_tests");
  co_return answer;
}

}  // namespace brask::server::routes::meta
