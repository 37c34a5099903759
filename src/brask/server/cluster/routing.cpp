#include "brask/server/cluster/routing.h"

#include <nlohmann/json.hpp>

#include "brask/core/log.h"
#include "brask/server/cluster/forward.h"

namespace brask::server::cluster {
namespace texts {
inline constexpr std::string_view kHolderUnreachable =
    "the server that drives this session cannot be reached: nothing was changed; try again after "
    "Retry-After seconds (once its lease runs out, any server takes the session over)";
inline constexpr std::string_view kNoDatabase =
    "the shared store does not answer, so it is not known which server drives this session: "
    "nothing was changed; try again shortly";
inline constexpr std::string_view kForwardedTwice =
    "the server this request was forwarded to does not drive the session (it changed hands): "
    "nothing was changed; try again";
inline constexpr std::string_view kHolderStopped =
    "the server that drives this session took the request but stopped before it answered: it may "
    "have been applied; read the session before sending it again";
inline constexpr std::string_view kLogForwardFailed = "Could not forward to the session's server";
}  // namespace texts

namespace {

// A forwarded request may wait on a person (a held tool call): longer than any such wait.
constexpr std::chrono::seconds kForwardTimeout{90};
// A longer id names no session any server made (the routes refuse it themselves): it is answered
// where it arrives, and takes no lease.
constexpr std::size_t kMaxSessionIdBytes = 1024;
// A question to every other server is answered at once, or not waited for.
constexpr std::chrono::seconds kAskOthersWithin{5};

http::Response unavailable(std::string_view error, std::chrono::milliseconds retry) {
  return http::Response::retry_later(error, std::chrono::ceil<std::chrono::seconds>(retry).count());
}

}  // namespace

std::optional<std::string> session_in_path(const http::Context& context) {
  const auto found = context.params.find("id");
  if (found == context.params.end() || found->second.size() > kMaxSessionIdBytes)
    return std::nullopt;
  return found->second;
}

std::optional<std::string> session_in_body(const http::Context& context) {
  const auto body = nlohmann::json::parse(context.request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find("session_id");
  if (found == body.end() || !found->is_string() || found->get_ref<const std::string&>().empty() ||
      found->get_ref<const std::string&>().size() > kMaxSessionIdBytes)
    return std::nullopt;
  return found->get<std::string>();
}

boost::asio::awaitable<http::Response> drive_or_forward(std::shared_ptr<Cluster> cluster,
                                                        http::Context& context, SessionOf which,
                                                        http::Handler here) {
  auto id = which(context);
  if (!id) {
    auto answering = here(context);  // named: no temporary across the co_await
    co_return co_await std::move(answering);
  }
  auto routing = cluster->route(*id);  // named: no temporary across the co_await
  const auto route = co_await std::move(routing);
  switch (route.where) {
    case Route::Where::Here: {
      auto answering = here(context);
      co_return co_await std::move(answering);
    }
    case Route::Where::Unavailable:
      co_return unavailable(texts::kNoDatabase, route.retry);
    case Route::Where::Elsewhere:
      break;
  }
  if (!context.request.header(kForwardedBy).empty())
    co_return unavailable(texts::kForwardedTwice, std::chrono::seconds(1));
  cluster->count_forwarded();
  auto forwarding = forward(route.address, context.request, cluster->id(), kForwardTimeout);
  auto answer = co_await std::move(forwarding);
  if (answer) co_return std::move(*answer);
  core::logger(core::kLogStore)
      ->warn("{} session_id={} error={}", texts::kLogForwardFailed, core::log_value(*id),
             core::log_value(answer.error().message));
  cluster->forget_holder(*id);
  if (answer.error().sent) {
    // It may have been applied there: sent again, it could be applied twice.
    co_return http::Response::json(nlohmann::json{{"error", texts::kHolderStopped}}, 502);
  }
  // Not sent: a server that stopped gracefully gave its leases up, so the database is asked again.
  auto asking = cluster->route(*id);  // named, as above
  const auto again = co_await std::move(asking);
  if (again.where == Route::Where::Here) {
    auto answering = here(context);
    co_return co_await std::move(answering);
  }
  co_return unavailable(texts::kHolderUnreachable, again.retry);
}

boost::asio::awaitable<std::vector<http::Response>> ask_others(std::shared_ptr<Cluster> cluster,
                                                               const http::Request& request) {
  std::vector<http::Response> answers;
  if (!request.header(kForwardedBy).empty()) co_return answers;
  auto finding = cluster->others();  // named: no temporary across the co_await
  const auto addresses = co_await std::move(finding);
  for (const auto& address : addresses) {
    auto asking = forward(address, request, cluster->id(), kAskOthersWithin);
    auto answer = co_await std::move(asking);
    if (answer) answers.push_back(std::move(*answer));
  }
  co_return answers;
}

boost::asio::awaitable<http::Response> drive_made(std::shared_ptr<Cluster> cluster,
                                                  http::Context& context, http::Handler here) {
  auto answering = here(context);  // named: no temporary across the co_await
  auto response = co_await std::move(answering);
  if (response.status >= 300) co_return response;
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("id") && body["id"].is_string()) {
    auto claiming = cluster->made_here(body["id"].get<std::string>());
    co_await std::move(claiming);
  }
  co_return response;
}

}  // namespace brask::server::cluster
