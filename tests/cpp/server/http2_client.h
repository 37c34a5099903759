#pragma once

// A plain HTTP/2 client for the tests: nghttp2's client session on a blocking socket, so that the
// server's HTTP/2 path is driven the way real clients drive it, and raw frames for the cases no
// well-behaved client sends.
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "brask/server/http/http2_transport.h"

namespace brask::server::test_support {

// One HTTP/2 frame: its 9-byte header and `payload`.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload = {}) {
  std::string out;
  const auto size = payload.size();
  out += static_cast<char>((size >> 16) & 0xFF);
  out += static_cast<char>((size >> 8) & 0xFF);
  out += static_cast<char>(size & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  const std::uint32_t id = stream & 0x7FFFFFFF;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xFF);
  return out + payload;
}

struct RawFrame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;

  // The error code of a RST_STREAM or GOAWAY frame.
  std::uint32_t error_code() const {
    const std::size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
    std::uint32_t code = 0;
    for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) {
      code = (code << 8) | static_cast<unsigned char>(payload[i]);
    }
    return code;
  }
};

// The whole frames in `bytes`, in order.
inline std::vector<RawFrame> frames_in(const std::string& bytes) {
  std::vector<RawFrame> out;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  while (at + 9 <= bytes.size()) {
    const std::size_t size = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    if (at + 9 + size > bytes.size()) break;
    const std::uint32_t stream =
        ((byte(at + 5) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8)) &
        0x7FFFFFFF;
    out.push_back({static_cast<std::uint8_t>(byte(at + 3)), static_cast<std::uint8_t>(byte(at + 4)),
                   stream, bytes.substr(at + 9, size)});
    at += 9 + size;
  }
  return out;
}

// The client's opening: the preface and an empty SETTINGS frame.
inline std::string client_opening() {
  return std::string(http::kHttp2Preface) + frame(NGHTTP2_SETTINGS, 0, 0);
}

// A request's header block in HPACK: `method_index` 2 is GET, 3 is POST (static table); `path`
// (under 127 bytes) and the authority "127.0.0.1" as literals.
inline std::string request_block(char method_index, const std::string& path) {
  return std::string{static_cast<char>(0x80 | method_index), '\x86', '\x44',
                     static_cast<char>(path.size())} +
         path + std::string{'\x41', '\x09'} + "127.0.0.1";
}

class Http2Client {
 public:
  struct Answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error = NGHTTP2_NO_ERROR;  // the stream's close code (a reset's)
  };

  // `upgraded`: the connection already asked for h2c and got its 101; stream 1 is that request.
  explicit Http2Client(boost::asio::ip::tcp::socket socket, bool upgraded = false,
                       bool head_request = false)
      : socket_(std::move(socket)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    // Header blocks past nghttp2's own 64 KiB, for the server's limits to answer.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_send_header_block_length(options, 4 * 1024 * 1024);
    nghttp2_session_client_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (upgraded) {
      nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings().data()),
                               settings().size(), head_request ? 1 : 0, nullptr);
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Client() { nghttp2_session_del(session_); }
  Http2Client(const Http2Client&) = delete;
  Http2Client& operator=(const Http2Client&) = delete;

  // The SETTINGS payload of an upgrade request (MAX_CONCURRENT_STREAMS 100) and its base64url
  // form for the HTTP2-Settings header.
  static const std::string& settings() {
    static const std::string payload("\x00\x03\x00\x00\x00\x64", 6);
    return payload;
  }
  static constexpr const char* kSettingsHeader = "AAMAAABk";

  // Submits a request; its stream id. `open` leaves the request body unfinished (no END_STREAM).
  std::int32_t request(const std::string& method, const std::string& path,
                       const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       bool open = false) {
    // An :authority of the caller's own replaces the usual one.
    const bool named =
        std::ranges::any_of(headers, [](const auto& h) { return h.first == ":authority"; });
    if (!named) headers.insert(headers.begin(), {":authority", "127.0.0.1"});
    headers.insert(headers.begin(), {{":method", method}, {":scheme", "http"}, {":path", path}});
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto source = std::make_unique<Source>(Source{body, 0, open});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = read_body;
    const bool with_body = open || !body.empty();
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           with_body ? &provider : nullptr, nullptr);
    sources_.push_back(std::move(source));
    return id;
  }

  // Runs the connection until `done` holds, the server closes it or `bound` passes; whether
  // `done` came true.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    std::array<char, 65536> chunk{};
    timeval slice{0, 50'000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    while (!done()) {
      if (closed_ || std::chrono::steady_clock::now() > give_up) return false;
      flush();
      const auto n = ::recv(socket_.native_handle(), chunk.data(), chunk.size(), 0);
      if (n == 0) {
        closed_ = true;
      } else if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed_ = true;
      } else {
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                 static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  bool wait_answer(std::int32_t id) {
    return run_until([&] { return answers_[id].closed; });
  }
  // Runs until the server closes the connection; whether it did.
  bool wait_closed() {
    return run_until([] { return false; }) || closed_;
  }

  // Bytes read from the server before this client took the connection over.
  void feed(const std::string& bytes) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size());
  }

  // Bytes written as they are, past the session (which must not write after them).
  void send_raw(const std::string& bytes) {
    flush();
    boost::asio::write(socket_, boost::asio::buffer(bytes));
  }
  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(session_, &data);
      if (size <= 0) return;
      boost::system::error_code ignored;
      boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(size)),
                         ignored);
    }
  }

  Answer& answer(std::int32_t id) { return answers_[id]; }
  bool closed() const { return closed_; }
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  nghttp2_session* session() { return session_; }

 private:
  struct Source {
    std::string body;
    std::size_t sent;
    bool open;
  };

  static Http2Client& self(void* user_data) { return *static_cast<Http2Client*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Source*>(source->ptr);
    const auto size = std::min(length, body.body.size() - body.sent);
    std::copy_n(body.body.data() + body.sent, size, buffer);
    body.sent += size;
    if (body.sent == body.body.size()) {
      if (!body.open) *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (body.open && size == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(size);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user_data) {
    auto& answer = self(user_data).answers_[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), name_size);
    const std::string text(reinterpret_cast<const char*>(value), value_size);
    if (key == ":status") {
      answer.status = static_cast<unsigned>(std::stoul(text));
    } else {
      answer.headers[key] = text;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user_data) {
    self(user_data).answers_[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user_data) {
    auto& answer = self(user_data).answers_[id];
    answer.closed = true;
    answer.error = error;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user_data).goaway_ = frame->goaway.error_code;
    return 0;
  }

  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Answer> answers_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::optional<std::uint32_t> goaway_;
  bool closed_ = false;
};

}  // namespace brask::server::test_support
