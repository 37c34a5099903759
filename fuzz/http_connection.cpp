// Raw bytes into one HTTP/1.1 connection of the real server, without a socket: the connection's
// parser with its limits, the route table, the readers and handlers, and the answers as written.
// Several requests may follow each other on the connection, as with keep-alive.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "brask/server/app.h"
#include "brask/server/http/exchange.h"
#include "check.h"
#include "closed_runner.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = brask::server::http;
namespace session = brask::server::session;

// Requests read from one input; enough for keep-alive sequences, few enough to stay fast.
constexpr int kMaxRequests = 16;
// Small limits, so that inputs of a few kilobytes reach the oversized-request answers too.
http::Limits fuzz_limits() {
  http::Limits limits;
  limits.max_header_bytes = 1024;
  limits.max_body_bytes = 4096;
  return limits;
}

class CollectingSink final : public http::EventSink {
 public:
  asio::awaitable<bool> send(const std::string& chunk) override {
    chunks.push_back(chunk);
    co_return true;
  }
  std::vector<std::string> chunks;
};

// Runs what is ready on `context` until `done` is ready or nothing is left to run; a handler
// that still waits then would hang a real connection. With `patience`, work that another thread
// hands back to `context` is waited for that long; a stream is run without, so that it stops at
// its keep-alive timer.
template <typename T>
bool settle(asio::io_context& context, std::future<T>& done,
            std::chrono::milliseconds patience = {}) {
  context.restart();
  for (int round = 0; round < 10'000; ++round) {
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    if (context.poll() > 0) continue;
    if (patience.count() == 0 || context.run_one_for(patience) == 0) break;
  }
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Feeds the parser the bytes left on the connection. Gives the bytes used, and `ec` as a read on
// a socket that closes after these bytes would report it. The parser takes a body as far as it
// has come and a head only whole, so a put that takes nothing means that the bytes have run out.
std::size_t parse(http::RequestParser& parser, std::string_view bytes,
                  boost::beast::error_code& ec) {
  std::size_t used = 0;
  for (;;) {
    const auto n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || parser.is_done()) return used;
    if (n == 0 || used == bytes.size()) break;
  }
  if (!parser.got_some()) {
    ec = bhttp::error::end_of_stream;
  } else {
    parser.put_eof(ec);
  }
  return used;
}

void check_answer(const http::Request& request, const http::Response& response) {
  // Any 5xx is a fault of the server: a handler threw, or failed where it should not.
  FUZZ_CHECK(response.status >= 200 && response.status < 500);
  // An answer lets a page read it only when that page's origin asked, and only that origin.
  for (const auto& [name, value] : response.headers) {
    if (name == "access-control-allow-origin") {
      FUZZ_CHECK(request.headers.contains("origin") && value == request.header("origin"));
    }
  }
  if (response.content_type == "application/json" && !response.stream()) {
    FUZZ_CHECK(!nlohmann::json::parse(response.body, nullptr, false).is_discarded());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto router = brask::server::create_app(session::new_store(), closed_runner());
  const auto limits = fuzz_limits();
  // Declared after what its tasks refer to, so that it is destroyed (with them) first.
  asio::io_context context;
  const PoolDrain drain;

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::ostringstream wire;
  for (int i = 0; i < kMaxRequests; ++i) {
    http::RequestParser parser;
    http::apply_limits(parser, limits);
    boost::beast::error_code ec;
    rest.remove_prefix(parse(parser, rest, ec));
    if (ec) {
      if (const auto refused = http::refusal_for(ec)) {
        FUZZ_CHECK(refused->status == 400 || refused->status == 413 || refused->status == 431);
        wire << http::wire_response(*refused, 11, false, false);
      }
      break;
    }
    const auto& parsed = parser.get();
    if (const auto refused = http::refusal_for(parsed)) {
      FUZZ_CHECK(refused->status == 400);
      wire << http::wire_response(*refused, 11, false, false);
      break;
    }
    const auto request = http::to_request(parsed);
    const auto upgrade = boost::beast::websocket::is_upgrade(parsed)
                             ? http::WebSocketUpgrade::requested
                             : http::WebSocketUpgrade::not_requested;
    auto answered =
        asio::co_spawn(context, http::answer(*router, request, upgrade), asio::use_future);
    FUZZ_CHECK(settle(context, answered, kPoolPatience));
    const auto answer = answered.get();
    if (answer.upgrade != nullptr) break;  // the WebSocket protocol has a target of its own

    const auto& response = answer.response;
    check_answer(request, response);
    if (response.stream()) {
      // A stream ends the connection; it is run for as long as it has something ready.
      CollectingSink sink;
      auto streamed = asio::co_spawn(context, response.stream()(sink), asio::use_future);
      settle(context, streamed);
      if (response.content_type == "application/json") {
        // A large page of events, written a chunk at a time: whole, it is one JSON document.
        std::string whole;
        for (const auto& chunk : sink.chunks) whole += chunk;
        FUZZ_CHECK(!nlohmann::json::parse(whole, nullptr, false).is_discarded());
        break;
      }
      for (const auto& chunk : sink.chunks) {
        FUZZ_CHECK(chunk.starts_with("data: ") || chunk.starts_with(":"));
      }
      break;
    }
    const bool head = parsed.method() == bhttp::verb::head;
    wire << http::wire_response(response, parsed.version(), parsed.keep_alive(), head);
    if (!parsed.keep_alive()) break;
  }
  return 0;
}
