/*
 * Holds the fixed texts the server writes: console and log lines, content types, HTTP client-error
 * bodies, access refusals and challenges, and shared session answers. Entries holding {} or {:?}
 * are fmt format strings that callers fill in, and {:?} gives the quoted, escaped debug form of
 * its argument. Each entry is an inline constexpr string_view, so it has one definition across
 * translation units and points at a string literal with static storage.
 */
#pragma once

#include <string_view>

// The server's console and log lines, its content types, the HTTP layer's client errors and the
// answer texts that several route files share. A route file keeps the texts only it writes in a
// `texts` block of its own at its top.
namespace brask::server::texts {

// Start-up console lines and log messages.
inline constexpr std::string_view kBannerRule = "========================================";
inline constexpr std::string_view kBannerTitle = "  Brask Dashboard";
// The scheme is fixed as plain http; {} is filled by the caller, as in kLogStarted.
inline constexpr std::string_view kBannerAddress = "  http://{}";
inline constexpr std::string_view kBannerStopHint = "  Press Ctrl+C to stop";
inline constexpr std::string_view kLogStarted = "Brask server started on http://{}";
// Two arguments: the port found busy, then the next one tried.
inline constexpr std::string_view kPortInUse = "Port {} is in use, trying port {}...";
// Takes the first and the last port of the range searched.
inline constexpr std::string_view kNoFreePort = "No free port found between {} and {}";
inline constexpr std::string_view kBindFailed = "Failed to bind to port {}: {}";
// The IPv4 loopback address, the one kErrNoTokenOffLoopback offers as the address that needs no
// token.
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";
inline constexpr std::string_view kListenerClosed = "the listener closed";
inline constexpr std::string_view kServingFailed = "serving failed";
// A complete message with no placeholder; kBadAdvertise carries any other advertise error through
// its {}.
inline constexpr std::string_view kAdvertiseNeedsDatabase =
    "argument 'advertise': sharing a store with other servers needs a PostgreSQL store (a "
    "postgresql:// URL as the store)";
inline constexpr std::string_view kBadAdvertise = "argument 'advertise': {}";

// Connection log lines.
inline constexpr std::string_view kLogHandlerFailed = "handler failed: {}";
inline constexpr std::string_view kLogConnectionFailed = "connection failed: {}";
// Paired with kLogAcceptBack, whose {} is a count of failed accepts. kLogConnectionsFull likewise
// takes the connection limit, and kLogConnectionsRoom the number refused.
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
inline constexpr std::string_view kTypeJs = "text/javascript; charset=utf-8";
inline constexpr std::string_view kTypeText = "text/plain; charset=utf-8";
// The media type of Server-Sent Events.
inline constexpr std::string_view kTypeEventStream = "text/event-stream";

// Client errors of the HTTP layer.
inline constexpr std::string_view kErrNotJsonType =
    "Expected request with `Content-Type: application/json`";
// {} takes the parser's own message; kErrTooDeep's {} takes the nesting limit.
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
// These field-level texts take the field name first, then the offending value where one is quoted.
inline constexpr std::string_view kErrDuplicateQuery = "duplicate field `{}`";
inline constexpr std::string_view kErrNotACount =
    "field `{}`: expected a non-negative integer, found \"{}\"";
// The middle {} takes the list of accepted choices.
inline constexpr std::string_view kErrNotAChoice = "field `{}`: expected one of {}, found \"{}\"";
inline constexpr std::string_view kErrNotAFlag =
    "field `{}`: expected \"true\" or \"false\", found \"{}\"";
inline constexpr std::string_view kErrBadEscape = "invalid percent-encoding";
inline constexpr std::string_view kErrBadUtf8 = "invalid UTF-8";
// Two arguments: the path as received, then the reason it cannot be parsed.
inline constexpr std::string_view kErrBadPath = "Invalid URL: Cannot parse `{}`: {}";
inline constexpr std::string_view kErrNotUpgrade = "Connection header did not include 'upgrade'";
inline constexpr std::string_view kErrWebSocketNeedsHttp1 =
    "WebSocket is served over HTTP/1.1 only: open /ws on an HTTP/1.1 connection";
inline constexpr std::string_view kErrTooManyConnections = "Too many connections";
inline constexpr std::string_view kErrServerFault = "Internal Server Error";
// The gRPC side accepts only the OTLP trace export method; any other method gets this text.
inline constexpr std::string_view kErrUnknownGrpcMethod =
    "unknown gRPC method: this server takes OTLP trace exports only";

// The access layer: refusals, the challenge of a 401, and the options it cannot use.
inline constexpr std::string_view kErrHostNotAllowed =
    "Host not allowed: this server answers to localhost, loopback addresses, the address it "
    "listens on and the names given with --allow-host";
inline constexpr std::string_view kErrOriginNotAllowed =
    "Origin not allowed: only the dashboard's own page, loopback origins and the origins given "
    "with --allow-origin may change state or open the WebSocket";
// Names both kinds of credential the server accepts, the server's own token and an API key, plus
// the page route.
inline constexpr std::string_view kErrTokenMissing =
    "Authentication required: send Authorization: Bearer TOKEN (the server's token or an API "
    "key), or enter the token on the dashboard page";
inline constexpr std::string_view kErrTokenInvalid =
    "Invalid token: it is neither the server's token nor an API key";
inline constexpr std::string_view kErrAuthorizationMalformed =
    "Malformed Authorization header: send Authorization: Bearer TOKEN";
inline constexpr std::string_view kErrScopeMissing =
    "This API key lacks the \"{}\" scope that this request needs";
// WWW-Authenticate values in the RFC 6750 form: the plain challenge, then the invalid_token and
// insufficient_scope forms, the last taking the scope name.
inline constexpr std::string_view kChallenge = "Bearer realm=\"brask\"";
inline constexpr std::string_view kChallengeInvalid =
    "Bearer realm=\"brask\", error=\"invalid_token\"";
inline constexpr std::string_view kChallengeScope =
    "Bearer realm=\"brask\", error=\"insufficient_scope\", scope=\"{}\"";
// {:?} quotes and escapes the rejected value, so stray characters show up in the error.
inline constexpr std::string_view kErrBadOrigin =
    "not an origin: {:?} (give scheme://host[:port] as a browser sends it, or *)";
inline constexpr std::string_view kErrBadAllowedHost =
    "not a host name: {:?} (give the name alone, without scheme or port, or *)";
// The character set is that of b64token in RFC 6750's Bearer syntax.
inline constexpr std::string_view kErrBadToken =
    "the token must be a Bearer token: one or more of A-Z a-z 0-9 - . _ ~ + /, then any number "
    "of =";
inline constexpr std::string_view kErrBadListenAddress = "not an IP address to listen on: {:?}";
// Takes the listen address; the advice lists the three ways a token can be given.
inline constexpr std::string_view kErrNoTokenOffLoopback =
    "Refusing to listen on {} without a token: anyone who can reach that address could read and "
    "steer every session. Give a token (--token TOKEN, BRASK_TOKEN or serve(token=...)) or listen "
    "on 127.0.0.1";
// kLogAnyOrigin and kLogAnyHost are warnings for the * forms of the two allow lists.
inline constexpr std::string_view kLogAnyOrigin =
    "every origin may make cross-origin requests (--allow-origin *): any web page open in a "
    "browser here may use the dashboard";
inline constexpr std::string_view kLogAnyHost =
    "requests may name any host (--allow-host *): a page that rebinds its own name to this "
    "server is not refused";
inline constexpr std::string_view kLogTokenRequired =
    "the API asks for a token: Authorization: Bearer TOKEN, the page's cookie, or an API key";
// {} takes the minimum length below which this warning is written.
inline constexpr std::string_view kLogShortToken =
    "the token has fewer than {} characters: a long random one cannot be guessed";

// Answers about sessions, and the defaults of a new session's members.
inline constexpr std::string_view kSessionNotFound = "session not found";
inline constexpr std::string_view kCheckCallsNotBool = "member \"check_calls\": expected a boolean";
inline constexpr std::string_view kDefaultTask = "default task";
inline constexpr std::string_view kDefaultPreset = "solo";
// The "source" of a new session: the built-in agent, or an agent that reports its own events
// (also the default "agent_type" of the latter).
inline constexpr std::string_view kSourceMock = "mock";
// Also the default agent_type of an externally fed session.
inline constexpr std::string_view kSourceExternal = "external";

// The `status` of acknowledgements.
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusQueued = "queued";

}  // namespace brask::server::texts
