#pragma once

#include <chrono>
#include <cstddef>

namespace brask::server::http {

// Limits of the HTTP layer. Each one, when crossed, ends in a client error or a closed
// connection for that client only.
struct Limits {
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_ws_message_bytes = 64 * 1024;
  // Connections served at once; 0 derives it from the open-file limit. Further ones are answered
  // 503 and closed at once.
  std::size_t max_connections = 0;
  // Applies to each request read: a client that sends nothing, or sends its head too slowly,
  // loses the connection, and an idle keep-alive connection is closed after this long.
  std::chrono::seconds read_timeout{30};
  // Every write to a streaming client (server-sent events, WebSocket) must be taken within this
  // long; a client that stops reading is dropped and its subscription freed.
  std::chrono::milliseconds stream_write_timeout{30'000};
  // A WebSocket that has not subscribed this long after its upgrade is closed.
  std::chrono::milliseconds ws_subscribe_timeout{30'000};
  // Streams one HTTP/2 connection may have open, and handlers it may have running, at once;
  // further streams are refused (REFUSED_STREAM).
  std::size_t max_http2_streams = 100;
  // An HTTP/2 connection whose client has not sent its preface and SETTINGS, and acknowledged
  // ours, within this long is closed (GOAWAY SETTINGS_TIMEOUT).
  std::chrono::milliseconds http2_settings_timeout{10'000};
  // A WebSocket that has been silent this long is pinged, and closed when the pong does not come
  // within as long again.
  std::chrono::milliseconds ws_ping_after{150'000};
};

// Connections to allow when the limit is left to the server: the open-file limit (RLIMIT_NOFILE)
// less room for everything else the process holds open, never less than 16.
std::size_t default_max_connections();
// The same for a given open-file limit.
std::size_t max_connections_for(std::size_t open_file_limit);

}  // namespace brask::server::http
