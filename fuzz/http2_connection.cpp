// Raw bytes into one HTTP/2 connection of the real server, without a socket: nghttp2's framing,
// HPACK and flow control as the server sets them up, its stream limits and flood guards, the
// route table, the readers and handlers, and the answers as framed. An input opens with the
// connection preface (prior knowledge) or with an HTTP/1.1 request that asks for `Upgrade: h2c`,
// whose bytes after the request go on as HTTP/2, as on the server's port.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include "brask/server/app.h"
#include "brask/server/http/exchange.h"
#include "brask/server/http/http2_session.h"
#include "brask/server/http/http2_transport.h"
#include "check.h"
#include "closed_runner.h"

namespace {

namespace asio = boost::asio;
namespace http = brask::server::http;
namespace session = brask::server::session;

// Rounds of running the handlers and taking the output; an answer takes one or two.
constexpr int kMaxRounds = 64;
// The pieces the client's bytes arrive in, as reads from a socket would split them.
constexpr std::size_t kReadSize = 512;

// Small limits, so that inputs of a few kilobytes reach the limits' answers too.
http::Limits fuzz_limits() {
  http::Limits limits;
  limits.max_header_bytes = 1024;
  limits.max_body_bytes = 4096;
  limits.max_http2_streams = 8;
  return limits;
}

// Reads the server's frames as a client would, checking each answer's head.
class AnswerReader {
 public:
  AnswerReader() { nghttp2_hd_inflate_new(&inflater_); }
  ~AnswerReader() { nghttp2_hd_inflate_del(inflater_); }
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  void read(std::string_view bytes) {
    pending_ += bytes;
    while (pending_.size() >= kFrameHead) {
      const auto* head = reinterpret_cast<const std::uint8_t*>(pending_.data());
      const std::size_t length = (std::size_t{head[0]} << 16) | (head[1] << 8) | head[2];
      if (pending_.size() < kFrameHead + length) return;
      frame(head[3], head[4], std::string_view(pending_).substr(kFrameHead, length));
      pending_.erase(0, kFrameHead + length);
    }
  }

  // Every frame the server began was ended.
  bool whole() const { return pending_.empty(); }

 private:
  static constexpr std::size_t kFrameHead = 9;

  void frame(std::uint8_t type, std::uint8_t flags, std::string_view payload) {
    if (type == NGHTTP2_HEADERS) {
      // The server pads nothing and gives no priority; a block's first frame starts it.
      FUZZ_CHECK((flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)) == 0);
      block_.assign(payload);
    } else if (type == NGHTTP2_CONTINUATION) {
      block_ += payload;
    } else {
      return;
    }
    if ((flags & NGHTTP2_FLAG_END_HEADERS) != 0) answer_head();
  }

  void answer_head() {
    std::optional<int> status;
    std::string allowed_origin;
    auto* in = reinterpret_cast<std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    for (;;) {
      nghttp2_nv field;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      FUZZ_CHECK(used >= 0);  // the server's own HPACK is always readable
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        const std::string_view value(reinterpret_cast<const char*>(field.value), field.valuelen);
        if (name == ":status") status = std::stoi(std::string(value));
        if (name == "access-control-allow-origin") allowed_origin = value;
        // Connection-specific fields are not allowed in HTTP/2.
        FUZZ_CHECK(name != "connection" && name != "transfer-encoding" && name != "keep-alive");
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) break;
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_end_headers(inflater_);
    // A server's HEADERS frame is an answer's head: a status, never a 5xx. Every origin may read
    // only the fixed texts of a request refused unread (413, 431).
    FUZZ_CHECK(status.has_value());
    FUZZ_CHECK(*status >= 200 && *status < 500);
    if (allowed_origin == "*") FUZZ_CHECK(*status == 413 || *status == 431);
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
  std::string block_;
};

// The session the input opens, and the bytes that go on to it: nothing when the input is neither
// an HTTP/2 preface nor a readable upgrade request (the HTTP/1.1 target covers the rest).
struct Opening {
  std::shared_ptr<http::Http2Session> session;
  std::string_view rest;
};

std::optional<Opening> open_connection(
    asio::io_context& context, const std::shared_ptr<const brask::server::http::Router>& router,
    const http::Limits& limits, std::string_view input) {
  const auto executor = context.get_executor();
  // As on the port: what starts like the preface is HTTP/2, whose session checks the rest of it.
  if (input.starts_with(http::kHttp2Preface.substr(0, 3))) {
    auto made = http::Http2Session::create(executor, router, limits);
    FUZZ_CHECK(made.has_value());  // only an upgrade can fail to start
    return Opening{*made, input};
  }
  http::RequestParser parser;
  http::apply_limits(parser, limits);
  boost::beast::error_code ec;
  const auto used = parser.put(asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  auto request = http::to_request(parser.get());
  if (!http::asks_for_h2c(request)) return std::nullopt;
  std::string settings(request.header("http2-settings"));
  auto made = http::Http2Session::create(
      executor, router, limits,
      http::Http2Session::Upgrade{std::move(request), std::move(settings)});
  if (!made) return std::nullopt;  // answered over HTTP/1.1 instead
  return Opening{*made, input.substr(used)};
}

// Runs the handlers that are ready and hands what the session has to send to the reader, until
// the session has nothing more to say for now.
void settle(asio::io_context& context, http::Http2Session& session, AnswerReader& reader) {
  for (int round = 0; round < kMaxRounds; ++round) {
    context.restart();
    const auto ran = context.poll();
    const auto out = session.take_output();
    reader.read(out);
    if (ran == 0 && out.empty()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto router = brask::server::create_app(session::new_store(), closed_runner());
  const auto limits = fuzz_limits();
  // Declared after what its tasks refer to, so that it is destroyed (with them) first.
  asio::io_context context;
  const PoolDrain drain;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto opening = open_connection(context, router, limits, input);
  if (!opening) return 0;
  auto& session = *opening->session;
  AnswerReader reader;
  settle(context, session, reader);
  for (auto rest = opening->rest; !rest.empty();) {
    const auto piece = rest.substr(0, kReadSize);
    rest.remove_prefix(piece.size());
    const bool more = session.receive(piece);
    settle(context, session, reader);
    if (!more) break;
  }
  FUZZ_CHECK(reader.whole());
  // The client goes away: every stream ends and every handler's task finishes.
  session.close();
  context.restart();
  context.poll();
  // A handler still waiting then waits on the session pool (a hook call's or an external
  // session's feed runs there, on a thread of its own): it ends once the pool hands back.
  while (!session.idle() && context.run_one_for(kPoolPatience) > 0) {
  }
  FUZZ_CHECK(session.idle());
  return 0;
}
