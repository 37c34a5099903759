#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/server/http/message.h"
#include "brask/server/texts.h"

// Who may ask the server what. One layer in front of every route, for HTTP/1.1, HTTP/2, event
// streams and the WebSocket upgrade alike:
//
// - Host names: a request must name the server by a loopback name or address, an address it
//   listens on, or a name it was given; a page that rebinds its own name to 127.0.0.1 is refused.
// - Origins: only loopback origins, the server's own and those it was given get cross-origin
//   headers; any other origin may not change state nor open the WebSocket.
// - Credentials, when the server has a token: the token or an API key, with the key's scopes.
namespace brask::server::http {

// What a credential allows; each scope includes those below it. `none`: a valid API key that
// was given no scope.
enum class Scope : std::uint8_t { none = 0, read = 1, write = 2, admin = 3 };

// The scope's name as API keys carry it ("read", "write", "admin").
std::string_view scope_name(Scope scope);
// The widest scope named in `names`; unknown names are ignored.
Scope widest_scope(const std::vector<std::string>& names);

// The scope a request needs, or nullopt for what anyone may ask (the page and its files).
using ScopeOf = std::function<std::optional<Scope>(const Request&)>;
// The scopes of an API key by its text, or nullopt when no such key exists. Compares in constant
// time.
using KeyScopes = std::function<std::optional<std::vector<std::string>>(std::string_view)>;

struct AccessOptions {
  // Origins ("http://host:port", as a browser sends them) allowed beside the loopback ones; "*"
  // allows every origin.
  std::vector<std::string> allow_origins;
  // Host names allowed beside the loopback ones; "*" allows every name.
  std::vector<std::string> allow_hosts;
  // The token that credentials must match; empty when none is asked for.
  std::string token;
  // The address the server listens on: a request may name it. When it is the unspecified address
  // (0.0.0.0, ::), any IP address may be named: no page can rebind an address.
  std::string listen_address = std::string(texts::kLoopbackAddress);
};

// The cookie that carries a credential for the dashboard's own page.
inline constexpr std::string_view kTokenCookie = "brask_token";

// The host part of a Host header or an origin's authority ("[::1]:3000" gives "::1"), in lower
// case without a trailing dot; nullopt when it is not host[:port].
std::optional<std::string> host_name_of(std::string_view authority);

// Whether `name` (as host_name_of gives it) is "localhost" or a loopback address.
bool is_loopback_name(std::string_view name);

// Why a server cannot start with these options, or nullopt: an origin that is not
// scheme://host[:port], a host name with a port, a token that is not a Bearer token, a listening
// address that is not an IP address, or one off the loopback interface without a token.
std::optional<std::string> options_error(const AccessOptions& options);

class Access {
 public:
  // Loopback names and origins only, no token.
  Access() = default;
  Access(AccessOptions options, KeyScopes key_scopes, ScopeOf scope_of);

  // The refusal for `request` (421, 403 or 401 with an "error"), or nullopt when it may be
  // answered. `opens_socket`: the request asks for the WebSocket upgrade.
  std::optional<Response> refusal(const Request& request, bool opens_socket) const;
  // The cross-origin headers an answer to `request` carries: the origin allowed, or none.
  void add_cors_headers(const Request& request, Response& response) const;

  bool token_required() const { return !options_.token.empty(); }
  // What the credential grants (the token: everything), or nullopt when it is neither the token
  // nor an API key.
  std::optional<Scope> grant(std::string_view credential) const;
  // The credential a request carries: its Bearer token, else its token cookie; empty when none.
  // Sets `malformed` when an Authorization header is there but is not "Bearer TOKEN".
  static std::string_view credential_of(const Request& request, bool* malformed = nullptr);

 private:
  enum class OriginKind : std::uint8_t { absent, allowed, foreign };

  bool host_allowed(const Request& request) const;
  OriginKind origin_kind(const Request& request) const;
  std::optional<Response> credential_refusal(const Request& request, Scope needed) const;

  AccessOptions options_;
  KeyScopes key_scopes_;
  ScopeOf scope_of_;
  bool any_origin_ = false;
  bool any_host_ = false;
  bool any_address_ = false;
};

}  // namespace brask::server::http
