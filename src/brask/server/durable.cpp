#include "brask/server/durable.h"

#include <array>

namespace brask::server {
namespace texts {
inline constexpr std::string_view kStoreUnavailable =
    "the store cannot write (is the disk full?): nothing was changed; try again later";
inline constexpr std::string_view kNotKeptYet =
    "the store cannot write (is the disk full?): this request was applied but is not kept yet; it "
    "is written once the store can write again, so do not send it again";
}  // namespace texts

bool may_write(std::string_view method) {
  static constexpr std::array<std::string_view, 4> kWrites = {"POST", "PUT", "PATCH", "DELETE"};
  return std::ranges::find(kWrites, method) != kWrites.end();
}

namespace {

// How soon a write refused by a store that cannot write is worth sending again.
constexpr long long kRetryAfterSeconds = 5;

http::Response unavailable(std::string_view error) {
  return http::Response::retry_later(error, kRetryAfterSeconds);
}

}  // namespace

http::Response store_unavailable() {
  return unavailable(texts::kStoreUnavailable);
}

boost::asio::awaitable<http::Response> answer_durably(
    std::shared_ptr<store::Store> store, boost::asio::awaitable<http::Response> handler) {
  if (!store->writable()) co_return store_unavailable();
  auto response = co_await std::move(handler);
  const auto ticket = store->last_ticket();
  auto committing = store->committed(ticket);  // named: no temporary across the co_await
  const bool committed = co_await std::move(committing);
  // What the request changed is in memory and queued: the writer keeps trying it.
  if (!committed) co_return unavailable(texts::kNotKeptYet);
  co_return response;
}

}  // namespace brask::server
