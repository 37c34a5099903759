// The only translation unit that speaks HTTP/2 (nghttp2). Requests are answered by the same
// `answer` (dispatch.h) as HTTP/1.1's; only framing, flow control and the per-stream limits live
// here.
#include "brask/server/http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brask/core/log.h"
#include "brask/server/http/dispatch.h"
#include "brask/server/http/grpc.h"
#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Output is handed to the transport in batches of about this many bytes.
constexpr std::size_t kOutputBatch = 64 * 1024;
// PING and SETTINGS frames a client may send at once, and per second after that.
constexpr std::uint64_t kControlBurst = 1000;
constexpr std::uint64_t kControlPerSecond = 100;
// RST_STREAM frames a client may send at once, and per second after that (rapid reset). Below
// nghttp2's own limit, which would end the connection with INTERNAL_ERROR instead.
constexpr std::uint64_t kResetBurst = 500;
constexpr std::uint64_t kResetPerSecond = 33;
// Entries of one SETTINGS frame, and CONTINUATION frames after one HEADERS frame: a header block
// of up to about 1 MiB (in 16 KiB frames) is read through and its stream answered 431 when it is
// over the header limit; one longer than that is a flood and ends the connection.
constexpr std::size_t kMaxSettingsEntries = 32;
constexpr std::size_t kMaxContinuations = 64;
// Flow-control window per stream: request bodies up to the body limit arrive without a wait.
constexpr std::int32_t kStreamWindow = 1024 * 1024;
// Request body bytes one connection may hold at once, in body limits: beyond it, a stream whose
// body arrives is refused (REFUSED_STREAM), so that many streams' bodies cannot add up.
constexpr std::size_t kBodiesPerConnection = 4;
// Body bytes read and dropped after a stream was refused early, before it is reset.
constexpr std::size_t kDiscardedBodyBytes = 4 * 1024 * 1024;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Header names that belong to HTTP/1.1's connection and must not appear in an HTTP/2 answer.
bool is_connection_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
         name == "upgrade" || name == "proxy-connection";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The HTTP2-Settings value of an upgrade request: base64url without padding.
std::optional<std::string> decode_base64url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '-' || c == '+') value = 62;
    if (c == '_' || c == '/') value = 63;
    if (c == '=') break;
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

nghttp2_nv name_value(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2's view of `fields`, valid while they are; nghttp2 copies them when they are submitted.
std::vector<nghttp2_nv> name_values(
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(name_value(name, value));
  return nva;
}

std::uint32_t error_code_for(ssize_t failure) {
  switch (failure) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_CALLBACK_FAILURE:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

}  // namespace

// One request and its answer. Owned by the session while nghttp2 has the stream open, and by
// its handler's task while that runs.
struct Http2Session::Stream {
  explicit Stream(const boost::asio::any_io_executor& executor, std::int32_t stream_id)
      : id(stream_id),
        drained(executor, asio::steady_timer::time_point::max()),
        ended(executor, asio::steady_timer::time_point::max()) {}

  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  std::size_t counted = 0;  // body bytes counted against the connection's share
  bool headers_too_large = false;
  bool request_complete = false;
  bool started = false;
  bool answered = false;
  // Set once nghttp2 has closed the stream (answered, or reset by either side).
  bool closed = false;
  // Body bytes that came after the stream was answered early (a limit refused it), and whether
  // the stream has been reset for them.
  std::size_t discarded = 0;
  bool reset = false;

  // The answer's body: `out` from `sent` on is still to go; `out_done` once nothing more comes.
  std::string out;
  std::size_t sent = 0;
  bool out_done = false;
  // Fields to send once the body has gone (gRPC's status).
  std::vector<std::pair<std::string, std::string>> trailers;
  // Cancelled whenever `out` has been taken whole, and when the stream closes.
  asio::steady_timer drained;
  // Cancelled when the stream closes.
  asio::steady_timer ended;

  void wake() {
    drained.cancel();
    if (closed) ended.cancel();
  }
};

// Writes a streamed body's chunks into its stream's DATA frames. A chunk counts as sent once
// nghttp2 has taken it whole; one the client does not make room for within the stream write
// limit has its stream reset.
class Http2Sink final : public EventSink {
 public:
  Http2Sink(std::shared_ptr<Http2Session> session, std::shared_ptr<Http2Session::Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<bool> send(const std::string& chunk) override {
    auto& stream = *stream_;
    if (!open()) co_return false;
    stream.out += chunk;
    nghttp2_session_resume_data(session_->session_, stream.id);
    session_->notify_output();
    const auto deadline =
        asio::steady_timer::clock_type::now() + session_->limits_.stream_write_timeout;
    while (open() && stream.sent < stream.out.size()) {
      stream.drained.expires_at(deadline);
      auto [ec] = co_await stream.drained.async_wait(kTuple);
      if (!ec) {
        nghttp2_submit_rst_stream(session_->session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
        session_->notify_output();
        co_return false;
      }
    }
    co_return open();
  }

 private:
  bool open() const { return !stream_->closed && !session_->closed_; }

  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Http2Session::Stream> stream_;
};

// nghttp2's callbacks, with the session as user data.
struct Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Http2Session::Stream* find(Http2Session& session, std::int32_t id) {
    const auto found = session.streams_.find(id);
    return found == session.streams_.end() ? nullptr : found->second.get();
  }

  static int begin_headers(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
    auto& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Handlers of streams the client has already reset still count: a client that opens and
    // resets streams at once cannot pile up work.
    if (session.running_ >= session.limits_.max_http2_streams) {
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    session.streams_.emplace(frame->hd.stream_id, std::make_shared<Http2Session::Stream>(
                                                      session.executor_, frame->hd.stream_id));
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                    std::uint8_t, void* user_data) {
    auto& session = self(user_data);
    auto* stream = find(session, frame->hd.stream_id);
    if (stream == nullptr || stream->started || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    // Counted like an HTTP/1.1 header line: name, ": ", value, CRLF.
    stream->header_bytes += name_size + value_size + 4;
    if (stream->header_bytes > session.limits_.max_header_bytes) {
      stream->headers_too_large = true;
      stream->request = {};
      return 0;
    }
    if (stream->headers_too_large) return 0;
    const auto key = as_text(name, name_size);
    const auto text = as_text(value, value_size);
    auto& request = stream->request;
    if (key == ":method") {
      request.method = text;
    } else if (key == ":path") {
      set_target(request, text);
    } else if (key == ":authority") {
      request.headers["host"] = text;
    } else if (!key.starts_with(':')) {
      auto [it, fresh] = request.headers.emplace(std::string(key), std::string(text));
      if (!fresh) {
        it->second += key == "cookie" ? "; " : ", ";
        it->second += text;
      }
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* h2, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t size, void* user_data) {
    auto& session = self(user_data);
    auto* stream = find(session, stream_id);
    if (stream == nullptr || stream->started) return 0;
    if (stream->answered) {
      // The rest of a body refused early is read and dropped, as HTTP/1.1 drains it, so that a
      // client that sends its whole body before reading still gets the answer; past a bound
      // the stream is reset instead.
      stream->discarded += size;
      if (stream->discarded > kDiscardedBodyBytes && !stream->reset) {
        stream->reset = true;
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    if (stream->request.body.size() + size > session.limits_.max_body_bytes) {
      session.release_body(*stream);
      session.refuse(*stream, 413, texts::kErrBodyTooLarge);
      return 0;
    }
    if (session.buffered_ + size > session.limits_.max_body_bytes * kBodiesPerConnection) {
      session.release_body(*stream);
      stream->answered = true;
      stream->reset = true;
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    stream->request.body.append(as_text(data, size));
    stream->counted += size;
    session.buffered_ += size;
    return 0;
  }

  static int frame_received(nghttp2_session* h2, const nghttp2_frame* frame, void* user_data) {
    auto& session = self(user_data);
    const bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (ack) {
          session.settings_acked_ = true;
          return 0;
        }
        session.client_settings_ = true;
        [[fallthrough]];
      case NGHTTP2_PING:
        if (!ack && !session.control_frames_.take()) {
          nghttp2_session_terminate_session(h2, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (!session.resets_.take())
          nghttp2_session_terminate_session(h2, NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    const auto found = session.streams_.find(frame->hd.stream_id);
    if (found == session.streams_.end()) return 0;
    auto& stream = *found->second;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end_stream) stream.request_complete = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (stream.headers_too_large) {
        session.refuse(stream, 431, texts::kErrHeadersTooLarge);
        return 0;
      }
      // A declared length over the limit is refused before any of the body is read.
      const auto length = stream.request.header("content-length");
      std::size_t declared = 0;
      const auto [end, ec] =
          std::from_chars(length.data(), length.data() + length.size(), declared);
      if (!length.empty() && ec == std::errc() && declared > session.limits_.max_body_bytes) {
        session.refuse(stream, 413, texts::kErrBodyTooLarge);
        return 0;
      }
    }
    if (end_stream && !stream.answered && !stream.started) session.start(found->second);
    return 0;
  }

  static int frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& session = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      session.goaway_sent_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
        core::logger(core::kLogServer)
            ->warn(fmt::runtime(texts::kLogHttp2Closed),
                   nghttp2_http2_strerror(frame->goaway.error_code));
      }
      return 0;
    }
    return 0;
  }

  static int stream_closed(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                           void* user_data) {
    auto& session = self(user_data);
    const auto found = session.streams_.find(stream_id);
    if (found == session.streams_.end()) return 0;
    found->second->closed = true;
    found->second->wake();
    if (!found->second->started) session.release_body(*found->second);
    session.streams_.erase(found);
    return 0;
  }

  static ssize_t read_body(nghttp2_session* h2, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void*) {
    auto& stream = *static_cast<Http2Session::Stream*>(source->ptr);
    const std::size_t size = std::min(length, stream.out.size() - stream.sent);
    std::memcpy(buffer, stream.out.data() + stream.sent, size);
    stream.sent += size;
    if (stream.sent == stream.out.size()) {
      stream.out.clear();
      stream.sent = 0;
      stream.drained.cancel();
      if (stream.out_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!stream.trailers.empty()) {
          // The stream ends with the trailers' HEADERS frame instead.
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const auto nva = name_values(stream.trailers);
          if (nghttp2_submit_trailer(h2, stream_id, nva.data(), nva.size()) != 0) {
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
          }
          stream.trailers.clear();
        }
      } else if (size == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(size);
  }
};

namespace {

// Guards the count of running handlers.
struct Running {
  explicit Running(std::size_t& count) : count_(count) { ++count_; }
  ~Running() { --count_; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  std::size_t& count_;
};

}  // namespace

Http2Session::Http2Session(asio::any_io_executor executor, std::shared_ptr<const Router> router,
                           Limits limits)
    : executor_(std::move(executor)),
      router_(std::move(router)),
      limits_(limits),
      control_frames_(kControlBurst, kControlPerSecond),
      resets_(kResetBurst, kResetPerSecond) {}

std::expected<std::shared_ptr<Http2Session>, std::string> Http2Session::create(
    asio::any_io_executor executor, std::shared_ptr<const Router> router, Limits limits,
    std::optional<Upgrade> upgrade) {
  std::shared_ptr<Http2Session> session(
      new Http2Session(std::move(executor), std::move(router), limits));

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frame_received);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::frame_sent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::stream_closed);
  nghttp2_option* options = nullptr;
  nghttp2_option_new(&options);
  nghttp2_option_set_max_settings(options, kMaxSettingsEntries);
  nghttp2_option_set_max_continuations(options, kMaxContinuations);
  const int made =
      nghttp2_session_server_new2(&session->session_, callbacks, session.get(), options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return std::unexpected(std::string(nghttp2_strerror(made)));

  if (upgrade) {
    const auto payload = decode_base64url(upgrade->settings);
    if (!payload)
      return std::unexpected(std::string(nghttp2_strerror(NGHTTP2_ERR_INVALID_ARGUMENT)));
    const bool head = upgrade->request.method == "HEAD";
    const int upgraded = nghttp2_session_upgrade2(
        session->session_, reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size(),
        head ? 1 : 0, nullptr);
    if (upgraded != 0) return std::unexpected(std::string(nghttp2_strerror(upgraded)));
  }

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,
       static_cast<std::uint32_t>(limits.max_http2_streams)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  }};
  nghttp2_submit_settings(session->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());

  if (upgrade) {
    // The upgrade request is stream 1, already read whole over HTTP/1.1.
    auto first = std::make_shared<Stream>(session->executor_, 1);
    first->request = std::move(upgrade->request);
    first->request_complete = true;
    session->streams_.emplace(1, first);
    session->start(first);
  }
  return session;
}

Http2Session::~Http2Session() {
  nghttp2_session_del(session_);
}

bool Http2Session::receive(std::string_view bytes) {
  if (closed_) return false;
  const auto used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) {
    nghttp2_session_terminate_session(session_, error_code_for(used));
    return false;
  }
  return nghttp2_session_want_read(session_) != 0;
}

std::string Http2Session::take_output() {
  std::string out;
  if (closed_) return out;
  while (out.size() < kOutputBatch) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return out;
}

bool Http2Session::wants_read() const {
  return !closed_ && nghttp2_session_want_read(session_) != 0;
}

bool Http2Session::wants_write() const {
  return !closed_ && nghttp2_session_want_write(session_) != 0;
}

bool Http2Session::idle() const {
  return running_ == 0;
}

void Http2Session::terminate(std::uint32_t code) {
  if (!closed_) nghttp2_session_terminate_session(session_, code);
}

void Http2Session::close() {
  if (closed_) return;
  closed_ = true;
  notify_ = nullptr;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->wake();
  }
  streams_.clear();
}

void Http2Session::release_body(Stream& stream) {
  buffered_ -= stream.counted;
  stream.counted = 0;
  stream.request.body = std::string();
}

void Http2Session::notify_output() {
  if (notify_) notify_();
}

void Http2Session::start(const std::shared_ptr<Stream>& stream) {
  stream->started = true;
  asio::co_spawn(executor_, serve_stream(shared_from_this(), stream), log_task_escape);
}

asio::awaitable<void> Http2Session::serve_stream(std::shared_ptr<Http2Session> self,
                                                 std::shared_ptr<Stream> stream) {
  Running running(self->running_);
  const auto answered =
      co_await answer(*self->router_, stream->request, WebSocketUpgrade::unavailable);
  self->release_body(*stream);
  const Response& response = answered.response;
  const bool head_only = stream->request.method == "HEAD";
  self->respond(*stream, response, head_only);
  if (!response.stream() || head_only || stream->closed || self->closed_) co_return;
  Http2Sink sink(self, stream);
  auto body = response.stream()(sink) || wait_ended(self, stream);
  co_await std::move(body);
  if (stream->closed || self->closed_) co_return;
  stream->out_done = true;
  nghttp2_session_resume_data(self->session_, stream->id);
  self->notify_output();
}

asio::awaitable<void> Http2Session::wait_ended(std::shared_ptr<Http2Session> self,
                                               std::shared_ptr<Stream> stream) {
  while (!stream->closed && !self->closed_) {
    stream->ended.expires_at(asio::steady_timer::time_point::max());
    co_await stream->ended.async_wait(kTuple);
  }
}

void Http2Session::respond(Stream& stream, const Response& response, bool head_only) {
  if (stream.closed || stream.answered || closed_) return;
  stream.answered = true;
  const std::string status = std::to_string(response.status);
  const bool streamed = static_cast<bool>(response.stream());
  const bool has_body = !head_only && (streamed || !response.body.empty());
  const bool trailed = !response.trailers.empty();
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(response.headers.size() + response.trailers.size() + 4);
  fields.emplace_back(":status", status);
  if (!response.content_type.empty()) fields.emplace_back("content-type", response.content_type);
  if (streamed) {
    fields.emplace_back("cache-control", "no-cache");
  } else if (!trailed) {
    fields.emplace_back("content-length", std::to_string(response.body.size()));
  }
  for (const auto& [name, value] : response.headers) {
    auto key = lower(name);
    if (!is_connection_header(key)) fields.emplace_back(std::move(key), value);
  }
  // Without a body the trailers go with the head, which ends the stream.
  if (trailed && !has_body)
    fields.insert(fields.end(), response.trailers.begin(), response.trailers.end());
  if (trailed && has_body) stream.trailers = response.trailers;
  const auto nva = name_values(fields);

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::read_body;
  if (!streamed) {
    stream.out = head_only ? std::string() : response.body;
    stream.out_done = true;
  }
  // nghttp2 copies the header fields here.
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                          has_body ? &provider : nullptr);
  notify_output();
}

void Http2Session::refuse(Stream& stream, unsigned status, std::string_view text) {
  auto response = with_cors(Response::text(status, std::string(text)));
  // A gRPC client reads a status, not a text (a body over the limit: RESOURCE_EXHAUSTED).
  if (grpc::is_grpc(stream.request)) response = grpc::from_http(std::move(response));
  respond(stream, response, false);
}

}  // namespace brask::server::http
