// The socket side of HTTP/1.1 and WebSocket (Beast): reads, timeouts and writes around the
// exchange (exchange.h) that decides what is answered.
#include "brask/server/http/connection.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "brask/core/log.h"
#include "brask/server/http/closing.h"
#include "brask/server/http/cors.h"
#include "brask/server/http/deadline.h"
#include "brask/server/http/exchange.h"
#include "brask/server/http/free_memory.h"
#include "brask/server/http/http2_transport.h"
#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes the chunks of a streamed body on the plain socket. The body races the client's going
// away (`wait_closed`), and every write has the stream write limit: a client that stops reading
// has its socket closed, which ends both sides.
class ChunkSink final : public EventSink {
 public:
  ChunkSink(tcp::socket& socket, std::chrono::steady_clock::duration write_limit)
      : socket_(socket), write_limit_(write_limit) {}

  asio::awaitable<bool> send(const std::string& chunk) override {
    const auto framed = bhttp::make_chunk(asio::buffer(chunk));
    co_return co_await write(framed);
  }

  asio::awaitable<bool> finish() {
    const auto last = bhttp::make_chunk_last();
    co_return co_await write(last);
  }

  asio::awaitable<void> wait_closed() {
    std::array<char, 512> scratch{};
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
    }
  }

 private:
  template <typename Buffers>
  asio::awaitable<bool> write(const Buffers& buffers) {
    auto sent = within(write_all(buffers), write_limit_, [this] { close_socket(socket_); });
    const auto done = co_await std::move(sent);
    co_return done.value_or(false);
  }

  template <typename Buffers>
  asio::awaitable<bool> write_all(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    co_return !ec;
  }

  tcp::socket& socket_;
  std::chrono::steady_clock::duration write_limit_;
};

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(beast::tcp_stream stream, const Limits& limits)
      : WebSocket(limits), ws_(std::move(stream)) {
    ws_.read_message_max(limits.max_ws_message_bytes);
    // The transport pings a silent client after `ws_ping_after` and closes the connection when
    // nothing (a pong, a message) comes back within as long again. Pings from the client are
    // answered here too; neither kind ever reaches the handler.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = 2 * limits.ws_ping_after;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
  }

  asio::awaitable<bool> accept(const BeastRequest& request) {
    auto [ec] = co_await ws_.async_accept(request, kTuple);
    co_return !ec;
  }

  asio::awaitable<Frame> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (ec) co_return Frame{Frame::Kind::End, {}};
    co_return Frame{ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
                    beast::buffers_to_string(buffer_.data())};
  }

  asio::awaitable<bool> write_text(const std::string& text) override {
    auto sent = within(write_message(text), limits().stream_write_timeout, [this] { abort(); });
    const auto done = co_await std::move(sent);
    co_return done.value_or(false);
  }

  void abort() override { close_socket(beast::get_lowest_layer(ws_).socket()); }

 private:
  asio::awaitable<bool> write_message(const std::string& text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

asio::awaitable<bool> write_all(beast::tcp_stream& stream, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// A streamed answer: the head, then the body until it ends or the client goes away. A HEAD
// request gets the head alone.
asio::awaitable<void> write_stream(beast::tcp_stream& stream, const Response& response,
                                   const BeastRequest& request, const Limits& limits) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status),
                                          request.version()};
  head.set(bhttp::field::content_type, response.content_type);
  head.set(bhttp::field::cache_control, "no-cache");
  for (const auto& [name, value] : response.headers) head.insert(name, value);
  head.keep_alive(false);
  head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  stream.expires_after(limits.stream_write_timeout);
  auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  stream.expires_never();
  if (ec || request.method() == bhttp::verb::head) co_return;
  ChunkSink sink(stream.socket(), limits.stream_write_timeout);
  auto body = response.stream()(sink) || sink.wait_closed();
  const auto ended = co_await std::move(body);
  if (ended.index() == 0) (void)co_await sink.finish();
}

// The live connections, counted against the limit; each connection holds a slot for its life.
class ConnectionCount {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (live_ && live_->fetch_sub(1, std::memory_order_relaxed) == 1) release_free_memory();
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> live_;
  };

  explicit ConnectionCount(std::size_t max) : max_(max) {}

  // A slot, or nothing when `max` connections are live. Called from the accepting task only.
  std::optional<Slot> take() {
    if (live_->load(std::memory_order_relaxed) >= max_) return std::nullopt;
    live_->fetch_add(1, std::memory_order_relaxed);
    return Slot(live_);
  }

  std::size_t max() const { return max_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t max_;
};

// The answer to a connection over the limit, written once.
const std::string& refusal_text() {
  static const std::string text = [] {
    Response refused = Response::text(503, std::string(texts::kErrTooManyConnections));
    add_cors_headers(refused);
    bhttp::response<bhttp::string_body> out{bhttp::status::service_unavailable, 11};
    out.set(bhttp::field::content_type, refused.content_type);
    out.set(bhttp::field::retry_after, "1");
    for (const auto& [name, value] : refused.headers) out.insert(name, value);
    out.keep_alive(false);
    out.body() = refused.body;
    out.prepare_payload();
    std::ostringstream wire;
    wire << out;
    return wire.str();
  }();
  return text;
}

// Answers 503 without waiting (the few bytes fit a new socket's buffer) and closes.
void refuse(tcp::socket& socket) {
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  asio::write(socket, asio::buffer(refusal_text()), ignored);
  close_socket(socket);
}

// Reads the connection's first bytes: as many as it takes to tell the HTTP/2 preface from an
// HTTP/1.1 request. False when the client went away or sent nothing in time.
asio::awaitable<bool> read_opening(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const Limits& limits) {
  for (;;) {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (got.size() >= kHttp2Preface.size() || !kHttp2Preface.starts_with(got)) co_return true;
    stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

bool opens_http2(const beast::flat_buffer& buffer) {
  const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
  return got.starts_with(kHttp2Preface);
}

// What reading one request came to: read whole, refused with a client error, or neither (the
// client went away or took too long).
struct RequestRead {
  bool complete = false;
  std::optional<Response> refused;
};

// Reads one request: its head, which is checked before anything of the body is read, then the
// body, after a `100 Continue` to a client that waits for one.
asio::awaitable<RequestRead> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          RequestParser& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  if (!ec) {
    if (auto refused = refusal_for(parser.get())) co_return RequestRead{false, std::move(refused)};
    if (!parser.is_done() && expects_continue(parser.get())) {
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(stream, go_on)) co_return RequestRead{};
    }
    if (!parser.is_done()) {
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      ec = body_ec;
    }
  }
  if (ec) co_return RequestRead{false, refusal_for(ec)};
  co_return RequestRead{true, std::nullopt};
}

// Switches the connection to HTTP/2 after `request`, which becomes its stream 1. False when the
// upgrade cannot be made (its settings unreadable): the request is then answered over HTTP/1.1.
asio::awaitable<bool> upgrade_to_http2(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       const Request& request,
                                       const std::shared_ptr<const Router>& router,
                                       const Limits& limits) {
  auto session = Http2Session::create(
      stream.get_executor(), router, limits,
      Http2Session::Upgrade{request, std::string(request.header("http2-settings"))});
  if (!session) co_return false;
  static const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  stream.expires_after(limits.read_timeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(switching), kTuple);
  stream.expires_never();
  if (ec) co_return true;
  std::string rest = beast::buffers_to_string(buffer.data());
  buffer.consume(buffer.size());
  co_await serve_http2(stream.socket(), std::move(rest), std::move(*session), limits);
  co_return true;
}

// `slot` is held for the connection's life.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       Limits limits, [[maybe_unused]] ConnectionCount::Slot slot) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (!co_await read_opening(stream, buffer, limits)) {
    close_socket(stream.socket());
    co_return;
  }
  if (opens_http2(buffer)) {
    stream.expires_never();
    auto session = Http2Session::create(stream.get_executor(), router, limits);
    std::string opening = beast::buffers_to_string(buffer.data());
    if (session)
      co_await serve_http2(stream.socket(), std::move(opening), std::move(*session), limits);
    co_return;
  }
  for (;;) {
    RequestParser parser;
    apply_limits(parser, limits);
    stream.expires_after(limits.read_timeout);
    const auto read = co_await read_request(stream, buffer, parser);
    if (read.refused) {
      // A malformed or oversized request gets its client error and the connection ends: what
      // follows it cannot be told apart from its body.
      const std::string wire = wire_response(*read.refused, 11, false, false);
      stream.expires_after(limits.read_timeout);
      co_await write_all(stream, wire);
      co_await drain(stream.socket());
      break;
    }
    // A timeout, a reset or a clean end of stream just ends the connection.
    if (!read.complete) break;
    stream.expires_never();
    BeastRequest& beast_request = parser.get();
    const Request request = to_request(beast_request);
    const bool keep_alive = beast_request.keep_alive();
    if (asks_for_h2c(request) &&
        co_await upgrade_to_http2(stream, buffer, request, router, limits)) {
      co_return;
    }
    const auto upgrade = websocket::is_upgrade(beast_request) ? WebSocketUpgrade::requested
                                                              : WebSocketUpgrade::not_requested;
    auto answered = co_await answer(*router, request, upgrade);
    if (answered.upgrade != nullptr) {
      auto ws = std::make_shared<BeastWebSocket>(std::move(stream), limits);
      ws->set_opening_headers(request.headers);
      if (co_await ws->accept(beast_request)) co_await (*answered.upgrade)(ws);
      co_return;
    }
    const Response& response = answered.response;
    if (response.stream()) {
      co_await write_stream(stream, response, beast_request, limits);
      break;
    }
    // A client that does not take its answer loses the connection like one that sends nothing.
    const bool head_only = beast_request.method() == bhttp::verb::head;
    const std::string wire =
        wire_response(response, beast_request.version(), keep_alive, head_only);
    stream.expires_after(limits.read_timeout);
    if (!co_await write_all(stream, wire) || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Pauses between failed accepts: from 10 ms, doubling up to a second.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                  Limits limits) {
  const auto log = core::logger(core::kLogServer);
  ConnectionCount connections(limits.max_connections != 0 ? limits.max_connections
                                                          : default_max_connections());
  asio::steady_timer pause(acceptor.get_executor());
  std::chrono::milliseconds next_pause{0};
  std::size_t failed = 0;
  std::size_t refused = 0;
  while (acceptor.is_open()) {
    const asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: try again after a pause, logged once per run of failures.
      if (failed++ == 0) log->warn(fmt::runtime(texts::kLogAcceptFailing), ec.message());
      next_pause = next_pause.count() == 0 ? kFirstAcceptPause
                                           : std::min(next_pause * 2, kLongestAcceptPause);
      pause.expires_after(next_pause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (failed > 0) log->info(fmt::runtime(texts::kLogAcceptBack), failed);
    failed = 0;
    next_pause = std::chrono::milliseconds(0);

    auto slot = connections.take();
    if (!slot) {
      if (refused++ == 0) log->warn(fmt::runtime(texts::kLogConnectionsFull), connections.max());
      refuse(socket);
      continue;
    }
    if (refused > 0) log->info(fmt::runtime(texts::kLogConnectionsRoom), refused);
    refused = 0;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), router, limits, std::move(*slot)),
                   log_task_escape);
  }
}

}  // namespace brask::server::http
