#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brask/server/http/limits.h"
#include "brask/server/http/rate_budget.h"
#include "brask/server/http/router.h"

struct nghttp2_session;

namespace brask::server::http {

// One HTTP/2 connection's protocol side: nghttp2 is fed the client's bytes and gives the bytes
// to send back. Each request is answered by `answer` (dispatch.h) in a task of its own on
// `executor`, which must be a strand: every call into the session, and every task it starts,
// runs there. It knows nothing of sockets, so the socket driver and a fuzzer drive it the same
// way.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // The HTTP/1.1 request that asked for `Upgrade: h2c`, answered as stream 1, and its
  // HTTP2-Settings value (base64url).
  struct Upgrade {
    Request request;
    std::string settings;
  };

  // Fails (with nghttp2's reason) only for an upgrade whose settings cannot be read.
  [[nodiscard]] static std::expected<std::shared_ptr<Http2Session>, std::string> create(
      boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, Limits limits,
      std::optional<Upgrade> upgrade = std::nullopt);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Feeds bytes read from the client. False once nothing more is to be read: the connection
  // ends after the pending output (a GOAWAY, often) is written.
  bool receive(std::string_view bytes);
  // The bytes to write next, up to a batch; empty when there are none now.
  std::string take_output();
  // Whether either side still has something to say; false once the connection is done.
  bool wants_read() const;
  bool wants_write() const;
  // No handler running: whatever streams are open wait on the client (a request body it has
  // not finished), so a quiet client has nothing coming.
  bool idle() const;
  // The client's preface and SETTINGS have come and it has acknowledged ours.
  bool established() const { return client_settings_ && settings_acked_; }
  // Called whenever output becomes pending outside `receive` (an answer ready, an event
  // streamed): the driver wakes its writer.
  void on_output(std::function<void()> notify) { notify_ = std::move(notify); }
  // Whether the server has sent a GOAWAY: the connection ends on its side.
  bool ended_here() const { return goaway_sent_; }
  // Ends the connection with a GOAWAY carrying `code`.
  void terminate(std::uint32_t code);
  // The transport is gone: every stream's body ends and nothing more is sent.
  void close();

  struct Stream;

 private:
  Http2Session(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router,
               Limits limits);

  friend struct Callbacks;
  void notify_output();
  // Frees a request body and its count against the connection's share.
  void release_body(Stream& stream);
  void start(const std::shared_ptr<Stream>& stream);
  void respond(Stream& stream, const Response& response, bool head_only);
  void refuse(Stream& stream, unsigned status, std::string_view text);
  // A request's task: its answer, and a streamed body until it ends or the stream closes.
  static boost::asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> self,
                                                   std::shared_ptr<Stream> stream);
  static boost::asio::awaitable<void> wait_ended(std::shared_ptr<Http2Session> self,
                                                 std::shared_ptr<Stream> stream);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const Router> router_;
  Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::function<void()> notify_;
  // PING and SETTINGS frames, and RST_STREAM frames, from the client.
  RateBudget control_frames_;
  RateBudget resets_;
  std::size_t running_ = 0;
  std::size_t buffered_ = 0;  // request body bytes held, across streams
  bool client_settings_ = false;
  bool settings_acked_ = false;
  bool goaway_sent_ = false;
  bool closed_ = false;

  friend class Http2Sink;
};

}  // namespace brask::server::http
