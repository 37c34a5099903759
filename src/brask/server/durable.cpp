#include "brask/server/durable.h"

#include <array>

#include <nlohmann/json.hpp>

namespace brask::server {
namespace texts {
inline constexpr std::string_view kStoreUnavailable =
    "the store cannot write (is the disk full?): nothing was changed; try again later";
inline constexpr std::string_view kRetryAfterSecs = "5";
}  // namespace texts

bool may_write(std::string_view method) {
  static constexpr std::array<std::string_view, 4> kWrites = {"POST", "PUT", "PATCH", "DELETE"};
  return std::ranges::find(kWrites, method) != kWrites.end();
}

http::Response store_unavailable() {
  auto response = http::Response::json(nlohmann::json{{"error", texts::kStoreUnavailable}}, 503);
  response.headers.emplace_back("Retry-After", std::string(texts::kRetryAfterSecs));
  return response;
}

boost::asio::awaitable<http::Response> answer_durably(
    std::shared_ptr<store::Store> store, boost::asio::awaitable<http::Response> handler) {
  if (!store->writable()) co_return store_unavailable();
  auto response = co_await std::move(handler);
  const auto ticket = store->last_ticket();
  auto committing = store->committed(ticket);  // named: no temporary across the co_await
  const bool committed = co_await std::move(committing);
  if (!committed) co_return store_unavailable();
  co_return response;
}

}  // namespace brask::server
