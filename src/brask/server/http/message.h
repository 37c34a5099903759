#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brask/server/http/limits.h"

// The server's own view of a request and an answer. Handlers and readers see only these; the
// wire protocol (Beast) stays inside the connection code.
namespace brask::server::http {

struct Request {
  std::string method;  // upper case, as sent: "GET", "POST", ...
  // The target's path, still percent-encoded; an absolute-form target ("http://host/a") gives
  // its path ("/a").
  std::string path;
  std::string query;                           // the text after '?', empty when absent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or an empty view when absent.
  std::string_view header(std::string_view lower_name) const;
};

// Writes one chunk of a streamed body. Returns false once the client is gone or has not taken
// the chunk within the stream write limit (the connection is then closed).
//
// Texts are taken by reference and callers keep them in named variables: g++ 12 mishandles
// temporaries that live across a co_await, so none are made there.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual boost::asio::awaitable<bool> send(const std::string& chunk) = 0;
};

class Response {
 public:
  using Body = std::function<boost::asio::awaitable<void>(EventSink&)>;

  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Fields sent after the body (gRPC's status). HTTP/2 sends them as trailers, or with the head
  // when there is no body; HTTP/1.1, which gRPC does not use, sends them with the head.
  std::vector<std::pair<std::string, std::string>> trailers;

  static Response json(const nlohmann::json& value, unsigned status = 200);
  // For documents whose member order is their own (events in their stream form): the caller
  // writes the members in the order they are to go out.
  static Response json_in_order(const nlohmann::ordered_json& value, unsigned status = 200);
  static Response text(unsigned status, std::string body);
  static Response bytes(std::string_view content_type, std::string_view body);
  // 503 with {"error": error} and Retry-After: come back in `retry_after_seconds` (at least 1).
  static Response retry_later(std::string_view error, long long retry_after_seconds);

  // A streamed body: the head goes out first, then `write(sink, values...)` writes the body chunk
  // by chunk until it returns or the client goes away. `write` is a plain function that gets its
  // own copies of `values`, so nothing of the handler's request or context can reach it after
  // the handler has returned.
  template <typename... Params, typename... Values>
  static Response streamed(std::string_view content_type,
                           boost::asio::awaitable<void> (*write)(EventSink&, Params...),
                           Values... values) {
    static_assert(((!std::is_reference_v<Params> && !std::is_pointer_v<Params>)&&...),
                  "a streamed body takes what it needs by value");
    Response response;
    response.content_type = content_type;
    response.stream_ = [write, values...](EventSink& sink) { return write(sink, values...); };
    return response;
  }

  // The streamed body, or an empty function for an answer held whole in `body`.
  const Body& stream() const { return stream_; }

 private:
  Body stream_;
};

// One WebSocket message as the handler sees it.
struct Frame {
  enum class Kind : std::uint8_t { Text, Binary, End };
  Kind kind = Kind::End;
  std::string data;
};

// The server side of an upgraded WebSocket connection. Pings and pongs are the transport's own
// business: it answers pings, pings a silent client and closes one that stops answering; the
// handler sees only messages.
class WebSocket {
 public:
  explicit WebSocket(const Limits& limits) : limits_(limits) {}
  virtual ~WebSocket() = default;
  // The next message; Kind::End once the connection has ended or failed.
  virtual boost::asio::awaitable<Frame> read() = 0;
  // False once the connection has failed, or when the client has not taken the message within
  // the stream write limit (the connection is then closed).
  virtual boost::asio::awaitable<bool> write_text(const std::string& text) = 0;
  // Ends the connection at once; a pending read or write completes with failure.
  virtual void abort() = 0;

  const Limits& limits() const { return limits_; }
  // The headers of the request that opened the connection (its credential, say).
  void set_opening_headers(std::map<std::string, std::string> headers) {
    opening_headers_ = std::move(headers);
  }
  const std::map<std::string, std::string>& opening_headers() const { return opening_headers_; }

 private:
  Limits limits_;
  std::map<std::string, std::string> opening_headers_;
};

using Params = std::map<std::string, std::string>;

struct Context {
  const Request& request;
  Params params;  // path parameters, percent-decoded
};

using Handler = std::function<boost::asio::awaitable<Response>(Context&)>;
using SocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

}  // namespace brask::server::http
