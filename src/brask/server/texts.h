#pragma once

#include <string_view>

// The server's console and log lines, its content types, the HTTP layer's client errors and the
// answer texts that several route files share. A route file keeps the texts only it writes in a
// `texts` block of its own at its top.
namespace brask::server::texts {

// Start-up console lines and log messages.
inline constexpr std::string_view kBannerRule = "========================================";
inline constexpr std::string_view kBannerTitle = "  Brask Dashboard";
inline constexpr std::string_view kBannerAddress = "  http://{}";
inline constexpr std::string_view kBannerStopHint = "  Press Ctrl+C to stop";
inline constexpr std::string_view kLogStarted = "Brask server started on http://{}";
inline constexpr std::string_view kPortInUse = "Port {} is in use, trying port {}...";
inline constexpr std::string_view kNoFreePort = "No free port found between {} and {}";
inline constexpr std::string_view kBindFailed = "Failed to bind to port {}: {}";
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kListenerClosed = "the listener closed";
inline constexpr std::string_view kServingFailed = "serving failed";

// Connection log lines.
inline constexpr std::string_view kLogHandlerFailed = "handler failed: {}";
inline constexpr std::string_view kLogConnectionFailed = "connection failed: {}";
inline constexpr std::string_view kLogAcceptFailing = "accept failed: {}; retrying with a pause";
inline constexpr std::string_view kLogAcceptBack = "accepting again after {} failed accepts";
inline constexpr std::string_view kLogConnectionsFull =
    "{} connections open, the most allowed; refusing new ones";
inline constexpr std::string_view kLogConnectionsRoom = "taking connections again after {} refused";
inline constexpr std::string_view kLogHttp2Closed = "closing an HTTP/2 connection: {}";

// Session manager log lines.
inline constexpr std::string_view kLogSessionStarting = "Starting harness session";
inline constexpr std::string_view kLogSessionFailed = "Harness session failed";
inline constexpr std::string_view kLogSessionCompleted = "Harness session completed";

// Content types.
inline constexpr std::string_view kTypeJson = "application/json";
inline constexpr std::string_view kTypeHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kTypeCss = "text/css; charset=utf-8";
inline constexpr std::string_view kTypeJs = "application/javascript; charset=utf-8";
inline constexpr std::string_view kTypeText = "text/plain; charset=utf-8";
inline constexpr std::string_view kTypeEventStream = "text/event-stream";

// Client errors of the HTTP layer.
inline constexpr std::string_view kErrNotJsonType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kErrBadJson = "Failed to parse the request body as JSON: {}";
inline constexpr std::string_view kErrTooDeep =
    "Failed to parse the request body as JSON: nesting deeper than {} levels";
inline constexpr std::string_view kErrBodyTooLarge = "Length limit exceeded";
inline constexpr std::string_view kErrHeadersTooLarge = "Request headers too large";
inline constexpr std::string_view kErrBadRequest = "Bad request";
inline constexpr std::string_view kErrBadTransferCoding =
    "Bad request: Transfer-Encoding must be chunked alone, without Content-Length";
inline constexpr std::string_view kErrHostHeader =
    "Bad request: an HTTP/1.1 request needs exactly one Host header";
inline constexpr std::string_view kErrBadQuery = "Failed to deserialize query string: {}";
inline constexpr std::string_view kErrDuplicateQuery = "duplicate field `{}`";
inline constexpr std::string_view kErrNotACount =
    "field `{}`: expected a non-negative integer, found \"{}\"";
inline constexpr std::string_view kErrBadEscape = "invalid percent-encoding";
inline constexpr std::string_view kErrBadUtf8 = "invalid UTF-8";
inline constexpr std::string_view kErrBadPath = "Invalid URL: Cannot parse `{}`: {}";
inline constexpr std::string_view kErrNotUpgrade = "Connection header did not include 'upgrade'";
inline constexpr std::string_view kErrWebSocketNeedsHttp1 =
    "WebSocket is served over HTTP/1.1 only: open /ws on an HTTP/1.1 connection";
inline constexpr std::string_view kErrTooManyConnections = "Too many connections";
inline constexpr std::string_view kErrServerFault = "Internal Server Error";

// Answers about sessions, and the defaults of a new session's members.
inline constexpr std::string_view kSessionNotFound = "session not found";
inline constexpr std::string_view kDefaultTask = "default task";
inline constexpr std::string_view kDefaultPreset = "solo";
// The "source" of a new session: the built-in agent, or an agent that reports its own events
// (also the default "agent_type" of the latter).
inline constexpr std::string_view kSourceMock = "mock";
inline constexpr std::string_view kSourceExternal = "external";

// The `status` of acknowledgements.
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusQueued = "queued";

}  // namespace brask::server::texts
