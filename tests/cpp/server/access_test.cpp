// The access layer: which host names, origins and credentials get through, first as the layer of
// the real route table decides them, then through a real server over HTTP/1.1, HTTP/2, an event
// stream and the WebSocket upgrade.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "brask/server/app.h"
#include "brask/server/http/access.h"
#include "brask/server/http/dispatch.h"
#include "brask/server/keys/key_store.h"
#include "brask/server/texts.h"
#include "server/http2_client.h"
#include "server/live_server.h"
#include "server/test_support.h"

namespace brask::server {
namespace {

using http::AccessOptions;
using http::Request;
using nlohmann::json;
using test_support::Http2Client;
using test_support::LiveServer;
namespace asio = test_support::asio;
namespace beast = test_support::beast;
namespace websocket = boost::beast::websocket;

// Made only of characters the token rule accepts; its 23 characters also fix how much of the
// Set-Cookie value the sign-in test keeps.
constexpr std::string_view kToken = "s3cret-Token_0123456789";

// The access layer of the route table, made from `options`.
std::shared_ptr<const http::Router> app(AccessOptions options) {
  // Built once and shared by every router made here; each call still gets a fresh session store.
  static const auto runs = std::make_shared<session::Runner>(session::RunLimits{1, 1});
  return create_app(session::new_store(), runs, std::move(options));
}

// Header names are passed through as given; every case here writes them in lower case.
Request request(std::string method, std::string path, std::map<std::string, std::string> headers) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// The layer's refusal of `r` as (status, "error"), or (0, "") when it lets `r` through.
std::pair<unsigned, std::string> verdict(const http::Access& access, const Request& r,
                                         bool opens_socket = false) {
  // A refusal body must be JSON with an "error" member, or parse or at throws and the test fails.
  const auto refused = access.refusal(r, opens_socket);
  if (!refused) return {0, ""};
  return {refused->status, json::parse(refused->body).at("error").get<std::string>()};
}

std::optional<std::string> header(const http::Response& response, std::string_view name) {
  // Exact, case-sensitive match on the name, and the first one wins; returning nullopt lets tests
  // compare a missing header directly with an expected optional.
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(Access, AnswersOnlyToNamesOfThisServer) {
  struct Case {
    std::string listen;
    std::vector<std::string> allow_hosts;
    std::optional<std::string> host;  // nullopt: no Host header (HTTP/1.0)
    bool allowed;
  };
  // Loopback names and addresses, including any 127.x address, IPv6 loopback and its IPv4-mapped
  // form, pass with or without a port. Lookalikes built by suffix, userinfo, a list, a named port,
  // a broken bracket or an empty value are refused, as are other addresses. allow_hosts adds names
  // matched without regard to case or port, and "*" admits everything.
  const Case cases[] = {
      {"127.0.0.1", {}, "127.0.0.1:3000", true},
      {"127.0.0.1", {}, "localhost:3000", true},
      {"127.0.0.1", {}, "LocalHost.", true},
      {"127.0.0.1", {}, "[::1]:3000", true},
      {"127.0.0.1", {}, "127.8.9.10", true},
      {"127.0.0.1", {}, "[::ffff:127.0.0.1]:80", true},
      {"127.0.0.1", {}, std::nullopt, true},
      // A page whose own name was rebound to 127.0.0.1 sends that name.
      {"127.0.0.1", {}, "evil.example:3000", false},
      {"127.0.0.1", {}, "x", false},
      {"127.0.0.1", {}, "localhost.evil.example", false},
      {"127.0.0.1", {}, "127.0.0.1.evil.example", false},
      {"127.0.0.1", {}, "127.0.0.1@evil.example", false},
      {"127.0.0.1", {}, "127.0.0.1:3000, evil.example", false},  // two Host headers
      {"127.0.0.1", {}, "localhost:http", false},
      {"127.0.0.1", {}, "[::1", false},
      {"127.0.0.1", {}, "", false},
      {"127.0.0.1", {}, "0.0.0.0:3000", false},
      {"127.0.0.1", {}, "10.0.0.5:3000", false},
      {"127.0.0.1", {"dash.example"}, "Dash.Example:8080", true},
      {"127.0.0.1", {"dash.example"}, "other.example", false},
      {"127.0.0.1", {"[fe80::1]"}, "[fe80::1]:3000", true},
      {"127.0.0.1", {"*"}, "evil.example", true},
      {"192.168.1.5", {}, "192.168.1.5:3000", true},
      {"192.168.1.5", {}, "192.168.1.6:3000", false},
      // Listening everywhere: any address may be named (no page can rebind one), no other name.
      {"0.0.0.0", {}, "10.1.2.3:3000", true},
      {"0.0.0.0", {}, "[fe80::1]:3000", true},
      {"0.0.0.0", {}, "evil.example:3000", false},
  };
  for (const auto& c : cases) {
    // The options are origins, host names, token and listen address; with no origins and an empty
    // token, only the Host rule can refuse here.
    const http::Access access({{}, c.allow_hosts, "", c.listen}, {}, {});
    std::map<std::string, std::string> headers;
    // No entry at all, rather than an empty one, stands for a request without Host.
    if (c.host) headers["host"] = *c.host;
    const auto [status, error] = verdict(access, request("GET", "/api/v1/sessions", headers));
    // A refused Host gets 421, and the message names the case that failed.
    EXPECT_EQ(status, c.allowed ? 0U : 421U) << c.listen << " " << c.host.value_or("(none)");
    if (!c.allowed) {
      EXPECT_EQ(error, texts::kErrHostNotAllowed);
    }
  }
}

TEST(Access, ForeignOriginsMayNeitherChangeStateNorReadAnswers) {
  // The configured origin carries a trailing slash, yet the cases below send it without one and it
  // still matches.
  const auto router = app({{"https://app.example/"}, {"dash.example"}, "", "127.0.0.1"});
  const auto& access = router->access();
  struct Case {
    std::string method;
    std::optional<std::string> origin;
    std::string host;
    bool socket;
    unsigned status;
    std::optional<std::string> allowed;  // the access-control-allow-origin sent back
  };
  const std::string local = "127.0.0.1:3000";
  // Loopback origins pass on any scheme and port without being configured. A foreign origin may
  // read but gets no allow-origin header. It is refused with 403 when it changes state, opens a
  // socket, sends "null", only resembles an allowed origin, or names an allowed host on another
  // port.
  const Case cases[] = {
      {"GET", std::nullopt, local, false, 0, std::nullopt},
      {"GET", "http://localhost:5173", local, false, 0, "http://localhost:5173"},
      {"POST", "http://127.0.0.1:8080", local, false, 0, "http://127.0.0.1:8080"},
      {"DELETE", "https://[::1]", local, false, 0, "https://[::1]"},
      {"POST", "https://app.example", local, false, 0, "https://app.example"},
      // The dashboard's own page on a name it was given.
      {"POST", "http://dash.example:8080", "dash.example:8080", false, 0,
       "http://dash.example:8080"},
      {"GET", "http://localhost:5173", local, true, 0, "http://localhost:5173"},
      // Reads are answered (a browser shows nothing of them without the header); changes not.
      {"GET", "http://evil.example", local, false, 0, std::nullopt},
      {"HEAD", "http://evil.example", local, false, 0, std::nullopt},
      {"POST", "http://evil.example", local, false, 403, std::nullopt},
      {"PUT", "null", local, false, 403, std::nullopt},
      {"POST", "http://localhost.evil.example", local, false, 403, std::nullopt},
      {"POST", "https://app.example.evil", local, false, 403, std::nullopt},
      {"POST", "http://dash.example:9999", "dash.example:8080", false, 403, std::nullopt},
      {"GET", "http://evil.example", local, true, 403, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers{{"host", c.host}};
    if (c.origin) headers["origin"] = *c.origin;
    const auto r = request(c.method, "/api/v1/sessions", headers);
    // With opens_socket set, a GET is judged like a state-changing request.
    const auto [status, error] = verdict(access, r, c.socket);
    const auto label = c.method + " " + c.origin.value_or("(none)") + (c.socket ? " ws" : "");
    EXPECT_EQ(status, c.status) << label;
    if (status == 403) {
      EXPECT_EQ(error, texts::kErrOriginNotAllowed) << label;
    }
    http::Response answer;
    // CORS headers are added even for refused requests, so the echoed origin and the Vary header
    // are checked on every case.
    access.add_cors_headers(r, answer);
    EXPECT_EQ(header(answer, "access-control-allow-origin"), c.allowed) << label;
    // Vary is expected whether or not an origin was echoed, so a cache never serves one origin's
    // answer to another.
    EXPECT_TRUE(header(answer, "vary").value_or("").starts_with("origin")) << label;
  }

  // A preflight follows the same rule, and names Authorization (which "*" does not cover).
  for (const std::string origin : {"http://localhost:5173", "http://evil.example"}) {
    const auto preflight =
        request("OPTIONS", "/api/v1/sessions",
                {{"host", local}, {"origin", origin}, {"access-control-request-method", "DELETE"}});
    // Goes through the whole router rather than the access layer alone, so the preflight's status
    // is what dispatch sends.
    const auto answered =
        test_support::run(http::answer(*router, preflight, http::WebSocketUpgrade::not_requested));
    // Only the first of the two origins contains "localhost", so it is the one expected to pass.
    const bool local_origin = origin.find("localhost") != std::string::npos;
    EXPECT_EQ(answered.response.status, local_origin ? 200U : 403U) << origin;
    EXPECT_EQ(header(answered.response, "access-control-allow-origin"),
              local_origin ? std::optional(origin) : std::nullopt);
    if (local_origin) {
      EXPECT_EQ(header(answered.response, "access-control-allow-headers"), "*, authorization");
    }
  }

  // "*" gives back the permissive layer: every origin, even without asking.
  const http::Access any({{"*"}, {}, "", "127.0.0.1"}, {}, {});
  const auto foreign =
      request("POST", "/api/v1/sessions", {{"host", local}, {"origin", "http://evil.example"}});
  // With "*", even a foreign POST is let through.
  EXPECT_EQ(verdict(any, foreign).first, 0U);
  http::Response answer;
  // A request with no headers at all still receives "*".
  any.add_cors_headers(request("GET", "/", {}), answer);
  EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
}

// API keys of each scope, issued for the test and revoked after it.
struct Keys {
  // The "write" key also asks for an unknown scope, which creation must accept, and "none" gets no
  // scopes; value() throws if any creation fails, failing the test before it runs.
  Keys() {
    for (const auto& [name, scopes] :
         std::map<std::string, std::vector<std::string>>{{"read", {"read"}},
                                                         {"write", {"write", "unknown"}},
                                                         {"admin", {"admin"}},
                                                         {"none", {}}}) {
      texts[name] = keys::api_keys().create("access-test " + name, scopes).value().key;
    }
  }
  // The keys live in the process-wide store, so they are revoked here to keep them out of other
  // tests.
  ~Keys() {
    for (const auto& [name, text] : texts) keys::api_keys().revoke(text);
  }
  // Key text by name: "read", "write", "admin" and "none".
  std::map<std::string, std::string> texts;
};

TEST(Access, WithATokenEveryApiRouteAsksForItOrAKeyWithTheScope) {
  // Only the token is set, so every refusal below comes from the credential rules, not from Host
  // or origin.
  const auto router = app({{}, {}, std::string(kToken), "127.0.0.1"});
  const auto& access = router->access();
  const Keys keys;
  // Builds the Authorization header for a token or key text.
  const auto bearer = [](std::string_view credential) {
    return std::map<std::string, std::string>{
        {"authorization", "Bearer " + std::string(credential)}};
  };
  const auto key = [&](const std::string& scope) { return bearer(keys.texts.at(scope)); };
  const std::string token(kToken);
  const std::map<std::string, std::string> none;
  struct Case {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string error;  // what the "error" begins with
  };
  // Static files, unknown non-API paths and the sign-in route stay open; every other /api/v1 path,
  // unknown ones included, plus the stream and /ws, needs a credential. The token is taken from a
  // Bearer header, whatever the scheme's case and spacing, or from the brask_token cookie among
  // others. A near miss is "Invalid", and a non-Bearer scheme is "Malformed" unless a cookie
  // carries the token. Keys rank: read covers reads, streams and sockets, write adds changes,
  // admin adds admin and auth-config routes.
  const Case cases[] = {
      // The page and its files, and the way in, are open.
      {"GET", "/", none, 0, ""},
      {"GET", "/app.js", none, 0, ""},
      {"GET", "/js/api.js", none, 0, ""},
      {"GET", "/style.css", none, 0, ""},
      {"GET", "/no/such/page", none, 0, ""},
      {"POST", "/api/v1/auth/token", none, 0, ""},
      {"GET", "/api/v1/sessions", none, 401, "Authentication required"},
      {"GET", "/api/v1/no/such/route", none, 401, "Authentication required"},
      {"GET", "/api/v1/sessions/x/stream", none, 401, "Authentication required"},
      {"GET", "/ws", none, 401, "Authentication required"},
      {"GET", "/api/v1/sessions", bearer(token), 0, ""},
      {"DELETE", "/api/v1/admin/keys/x", bearer(token), 0, ""},
      {"GET", "/api/v1/sessions", {{"authorization", "bearer   " + token + " "}}, 0, ""},
      {"GET", "/api/v1/sessions", {{"cookie", "theme=dark; brask_token=" + token}}, 0, ""},
      {"GET", "/api/v1/sessions", {{"cookie", "brask_token_old=1, brask_token=" + token}}, 0, ""},
      {"GET", "/api/v1/sessions", bearer("wrong"), 401, "Invalid token"},
      {"GET", "/api/v1/sessions", bearer(token + "0"), 401, "Invalid token"},
      {"GET", "/api/v1/sessions", bearer(token.substr(1)), 401, "Invalid token"},
      {"GET", "/api/v1/sessions", {{"cookie", "brask_token=" + token.substr(1)}}, 401, "Invalid"},
      {"GET", "/api/v1/sessions", {{"authorization", "Basic dXNlcjpwYXNz"}}, 401, "Malformed"},
      // A proxy's own credentials leave the page's cookie to speak for it.
      {"GET",
       "/api/v1/sessions",
       {{"authorization", "Basic dXNlcjpwYXNz"}, {"cookie", "brask_token=" + token}},
       0,
       ""},
      {"GET", "/api/v1/sessions", key("read"), 0, ""},
      {"HEAD", "/api/v1/sessions", key("read"), 0, ""},
      {"GET", "/api/v1/sessions/x/stream", key("read"), 0, ""},
      {"GET", "/ws", key("read"), 0, ""},
      {"POST", "/api/v1/sessions", key("read"), 403, "This API key lacks the \"write\" scope"},
      {"GET", "/api/v1/admin/keys", key("read"), 403, "This API key lacks the \"admin\" scope"},
      {"POST", "/api/v1/sessions/x/pause", key("write"), 0, ""},
      {"GET", "/api/v1/sessions", key("write"), 0, ""},
      {"PUT", "/api/v1/auth/config", key("write"), 403, "This API key lacks the \"admin\" scope"},
      {"GET", "/api/v1/auth/users", key("admin"), 0, ""},
      {"POST", "/api/v1/admin/keys", key("admin"), 0, ""},
      {"DELETE", "/api/v1/sessions/x", key("admin"), 0, ""},
      {"GET", "/api/v1/sessions", key("none"), 403, "This API key lacks the \"read\" scope"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Every case names a local Host, so the Host rule never refuses.
    headers["host"] = "127.0.0.1:3000";
    const auto r = request(c.method, c.path, headers);
    const auto [status, error] = verdict(access, r);
    const auto label = c.method + " " + c.path + " " + testing::PrintToString(c.headers);
    EXPECT_EQ(status, c.status) << label;
    // The error is matched by prefix, and an empty expected prefix matches anything, so passing
    // cases check only the status.
    EXPECT_TRUE(error.starts_with(c.error)) << label << ": " << error;
    if (status == 401) {
      // Each 401 also carries a Bearer challenge for the "brask" realm.
      EXPECT_TRUE(header(*access.refusal(r, false), "www-authenticate")
                      .value_or("")
                      .starts_with("Bearer realm=\"brask\""));
    }
  }
  // A revoked key is no key.
  const auto read_key = keys.texts.at("read");
  // Revoked in the shared store after the router was built, the key fails at once, so the layer
  // looks keys up per request.
  keys::api_keys().revoke(read_key);
  // The Host here has no port, which the loopback rule also accepts.
  EXPECT_EQ(
      verdict(access, request("GET", "/api/v1/sessions",
                              {{"host", "127.0.0.1"}, {"authorization", "Bearer " + read_key}}))
          .first,
      401U);
}

TEST(Access, OptionsAServerCannotStartWith) {
  struct Case {
    AccessOptions options;
    std::string error;  // empty: usable
  };
  // Origins need a scheme and no path beyond a trailing slash, with ftp refused. Host names take
  // no port or scheme, and IPv6 may come bracketed or not. The token keeps to Bearer token
  // characters, and a token of only '=' is refused. The listen address must be an IP literal, and
  // one off loopback needs a token.
  const Case cases[] = {
      {{}, ""},
      {{{"http://localhost:5173", "https://app.example/", "*"}, {}, "", "127.0.0.1"}, ""},
      {{{"app.example"}, {}, "", "127.0.0.1"}, "not an origin: \"app.example\""},
      {{{"ftp://app.example"}, {}, "", "127.0.0.1"}, "not an origin"},
      {{{"http://app.example/path"}, {}, "", "127.0.0.1"}, "not an origin"},
      {{{}, {"dash.example", "[fe80::1]", "fe80::1", "*"}, "", "127.0.0.1"}, ""},
      {{{}, {"dash.example:80"}, "", "127.0.0.1"}, "not a host name: \"dash.example:80\""},
      {{{}, {"http://dash.example"}, "", "127.0.0.1"}, "not a host name"},
      {{{}, {}, "tok+en/with~all._chars-==", "127.0.0.1"}, ""},
      {{{}, {}, "two words", "127.0.0.1"}, "the token must be a Bearer token"},
      {{{}, {}, "a;b", "127.0.0.1"}, "the token must be a Bearer token"},
      {{{}, {}, "a\r\nSet-Cookie: x", "127.0.0.1"}, "the token must be a Bearer token"},
      {{{}, {}, "==", "127.0.0.1"}, "the token must be a Bearer token"},
      {{{}, {}, "", "localhost"}, "not an IP address to listen on: \"localhost\""},
      {{{}, {}, "", "::1"}, ""},
      {{{}, {}, "", "127.0.0.2"}, ""},
      {{{}, {}, "", "0.0.0.0"}, "Refusing to listen on 0.0.0.0 without a token"},
      {{{}, {}, "", "192.168.1.5"}, "Refusing to listen on 192.168.1.5 without a token"},
      {{{}, {}, std::string(kToken), "0.0.0.0"}, ""},
  };
  for (const auto& c : cases) {
    // nullopt means the options are usable; otherwise it holds the reason they are not.
    const auto error = http::options_error(c.options);
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value()) << error.value_or("");
    } else {
      ASSERT_TRUE(error.has_value()) << c.error;
      // Compared by prefix, so the message may go on after the part checked.
      EXPECT_TRUE(error->starts_with(c.error)) << *error;
    }
  }
}

TEST(Access, AServerOffLoopbackWithoutATokenDoesNotStart) {
  ServerOptions options;
  options.access.listen_address = "0.0.0.0";
  // The options check runs at start, so the server reports the refusal instead of listening.
  const auto started = RunningServer::start(0, options);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("Refusing to listen on 0.0.0.0 without a token"))
      << started.error();
}

// A raw HTTP/1.1 request with `lines` (each ending in CRLF) in its head.
std::string raw_request(const std::string& method, const std::string& target,
                        const std::string& lines, const std::string& body = "") {
  // Connection: close has the server end the connection after its answer, and Content-Length is
  // always sent, 0 when there is no body.
  return method + " " + target + " HTTP/1.1\r\nConnection: close\r\n" + lines +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string value_of(const std::string& answer, const std::string& name) {
  // Searching for the CRLF before the name skips the status line and any header whose name merely
  // ends with `name`; the match is case-sensitive.
  const auto at = answer.find("\r\n" + name + ": ");
  // An absent header reads as empty, which the sign-in test uses to check that no cookie was set.
  if (at == std::string::npos) return {};
  // Skips CRLF, the name and ": ": for "Vary", the value starts 8 characters after the match.
  const auto start = at + name.size() + 4;
  return answer.substr(start, answer.find("\r\n", start) - start);
}

ServerOptions with_token() {
  ServerOptions options;
  options.access.token = kToken;
  return options;
}

TEST(Access, TheLiveServerAsksEveryWireForTheToken) {
  LiveServer live(with_token());
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string auth = "Authorization: Bearer " + std::string(kToken) + "\r\n";

  // HTTP/1.1, an event stream included.
  auto answer = live.send_raw(raw_request("GET", "/api/v1/sessions", host));
  EXPECT_EQ(LiveServer::status_of(answer), 401U) << answer;
  // The challenge is read from the raw answer on the wire, not only from the access layer's
  // response.
  EXPECT_EQ(value_of(answer, "www-authenticate"), "Bearer realm=\"brask\"");
  EXPECT_EQ(LiveServer::body_of(answer).at("error"), texts::kErrTokenMissing);
  answer = live.send_raw(raw_request("GET", "/api/v1/sessions", host + auth));
  EXPECT_EQ(LiveServer::status_of(answer), 200U) << answer;
  // Even with the right token, a foreign Host gets 421.
  answer = live.send_raw(raw_request("GET", "/api/v1/sessions", "Host: evil.example\r\n" + auth));
  EXPECT_EQ(LiveServer::status_of(answer), 421U) << answer;
  answer = live.send_raw(raw_request("GET", "/api/v1/sessions/nope/stream", host));
  EXPECT_EQ(LiveServer::status_of(answer), 401U) << answer;
  // With the token, a stream for a session that does not exist still opens as an event stream.
  answer = live.send_raw(raw_request("GET", "/api/v1/sessions/nope/stream", host + auth));
  EXPECT_EQ(LiveServer::status_of(answer), 200U) << answer;
  EXPECT_EQ(value_of(answer, "Content-Type"), "text/event-stream");
  answer = live.send_raw(raw_request("GET", "/", host));
  EXPECT_EQ(LiveServer::status_of(answer), 200U) << answer;

  // HTTP/2: the :authority is the Host.
  Http2Client client(live.connect());
  // Three requests share one HTTP/2 connection and are all sent before any answer is awaited.
  const auto bare = client.request("GET", "/api/v1/sessions");
  const auto carried = client.request("GET", "/api/v1/sessions", "",
                                      {{"authorization", "Bearer " + std::string(kToken)}});
  // Overriding :authority rebinds the request the way a Host header would over HTTP/1.1.
  const auto rebound =
      client.request("GET", "/api/v1/sessions", "", {{":authority", "evil.example:3000"}});
  ASSERT_TRUE(client.wait_answer(bare) && client.wait_answer(carried) &&
              client.wait_answer(rebound));
  EXPECT_EQ(client.answer(bare).status, 401U);
  EXPECT_EQ(client.answer(carried).status, 200U);
  EXPECT_EQ(client.answer(rebound).status, 421U);
}

// The handshake's answer status: 101 when the WebSocket opened.
unsigned ws_handshake(LiveServer& live, const std::map<std::string, std::string>& headers) {
  test_support::WsClient ws(live.client());
  ws.next_layer().connect(live.endpoint());
  // Beast runs the decorator on the built handshake request, so a Host given here replaces the one
  // the handshake sets below.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  // The error_code overload turns a refused upgrade into a status to return rather than an
  // exception.
  ws.handshake(response, "127.0.0.1", "/ws", ec);
  if (!ec) {
    // After an upgrade, a subscribe round trip proves the socket carries messages; the session id
    // need not exist for the reply to be "subscribed".
    const auto subscribe = json{{"action", "subscribe"}, {"session_id", "nope"}}.dump();
    ws.write(asio::buffer(subscribe));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(json::parse(beast::buffers_to_string(buffer.data())).at("event"), "subscribed");
  }
  // On a refusal, response holds the server's answer, so its status is what is returned.
  return response.result_int();
}

TEST(Access, TheWebSocketOpensForTheTokenAndTheDashboardsOwnOrigins) {
  LiveServer live(with_token());
  const std::string cookie = "brask_token=" + std::string(kToken);
  EXPECT_EQ(ws_handshake(live, {}), 401U);
  EXPECT_EQ(ws_handshake(live, {{"Cookie", "brask_token=wrong"}}), 401U);
  EXPECT_EQ(ws_handshake(live, {{"Cookie", cookie}}), 101U);
  // A loopback origin on another port counts as the dashboard's own page.
  EXPECT_EQ(ws_handshake(live, {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:5173"}}), 101U);
  // A foreign page is refused before its credential is even looked at.
  EXPECT_EQ(ws_handshake(live, {{"Cookie", cookie}, {"Origin", "http://evil.example"}}), 403U);

  LiveServer open;  // no token: only the origin rule
  // Without a token no credential is needed, but Origin and Host are still checked.
  EXPECT_EQ(ws_handshake(open, {}), 101U);
  EXPECT_EQ(ws_handshake(open, {{"Origin", "http://evil.example"}}), 403U);
  EXPECT_EQ(ws_handshake(open, {{"Host", "evil.example"}}), 421U);
}

TEST(Access, TheTokenRouteTradesTheTokenForTheCookie) {
  LiveServer live(with_token());
  const Keys keys;
  const std::string json_head = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // POSTs a JSON body with the given token; `more` adds head lines such as Origin.
  const auto sign_in = [&](const std::string& token, const std::string& more = "") {
    return live.send_raw(
        raw_request("POST", "/api/v1/auth/token", json_head + more, json{{"token", token}}.dump()));
  };
  auto answer = sign_in(std::string(kToken));
  ASSERT_EQ(LiveServer::status_of(answer), 200U) << answer;
  // A sign-in over plain http sets the cookie without Secure.
  EXPECT_EQ(value_of(answer, "set-cookie"),
            "brask_token=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Strict");
  // The token grants all three scopes.
  EXPECT_EQ(LiveServer::body_of(answer), json({{"scopes", {"read", "write", "admin"}},
                                               {"signed_in", true},
                                               {"token_required", true}}));
  // The cookie it set opens the API.
  const auto cookie =
      "Cookie: " + value_of(answer, "set-cookie").substr(0, 12 + kToken.size()) + "\r\n";
  // Reading the sign-in route reports whether the cookie signs the caller in.
  answer = live.send_raw(raw_request("GET", "/api/v1/auth/token", "Host: 127.0.0.1\r\n" + cookie));
  EXPECT_EQ(LiveServer::body_of(answer).at("signed_in"), true);
  // The token's cookie reaches an admin route.
  answer = live.send_raw(raw_request("GET", "/api/v1/admin/keys", "Host: 127.0.0.1\r\n" + cookie));
  EXPECT_EQ(LiveServer::status_of(answer), 200U) << answer;

  // A page on https gets a Secure cookie; a key signs in with its own scopes.
  answer = sign_in(keys.texts.at("read"), "Origin: https://localhost:8443\r\n");
  // The Origin here is loopback, so it passes the origin rule, and its https scheme marks the
  // cookie Secure.
  EXPECT_TRUE(value_of(answer, "set-cookie").ends_with("; Secure")) << answer;
  // A key's sign-in reports only that key's scopes.
  EXPECT_EQ(LiveServer::body_of(answer).at("scopes"), json({"read"}));

  struct Refused {
    std::string body;
    unsigned status;
  };
  // A wrong token is 401, a key without scopes 403, and a missing or non-string token 400; none of
  // them sets a cookie.
  for (const auto& [body, status] : {Refused{json{{"token", "wrong"}}.dump(), 401},
                                     Refused{json{{"token", keys.texts.at("none")}}.dump(), 403},
                                     Refused{"{}", 400}, Refused{json{{"token", 7}}.dump(), 400}}) {
    answer = live.send_raw(raw_request("POST", "/api/v1/auth/token", json_head, body));
    EXPECT_EQ(LiveServer::status_of(answer), status) << body << "\n" << answer;
    EXPECT_EQ(value_of(answer, "set-cookie"), "") << body;
    EXPECT_TRUE(LiveServer::body_of(answer).at("error").is_string());
  }

  // Signing out needs no credential and expires the cookie with Max-Age=0.
  answer = live.send_raw(raw_request("DELETE", "/api/v1/auth/token", "Host: 127.0.0.1\r\n"));
  EXPECT_EQ(value_of(answer, "set-cookie"),
            "brask_token=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(LiveServer::body_of(answer),
            json({{"scopes", json::array()}, {"signed_in", false}, {"token_required", true}}));

  // Without a token the route says so, and sets nothing.
  LiveServer open;
  // With no token configured, the route accepts any text yet signs no one in.
  answer = open.send_raw(
      raw_request("POST", "/api/v1/auth/token", json_head, json{{"token", "anything"}}.dump()));
  EXPECT_EQ(value_of(answer, "set-cookie"), "");
  EXPECT_EQ(LiveServer::body_of(answer), json({{"scopes", {"read", "write", "admin"}},
                                               {"signed_in", false},
                                               {"token_required", false}}));
}

}  // namespace
}  // namespace brask::server
