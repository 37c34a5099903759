/*
 * Decides whether a request may be served, and adds CORS headers to answers. Access normalizes the
 * allowed origins and hosts once at construction; options_error validates the same options
 * beforehand. refusal checks three things in order: the Host header (421), then the Origin of
 * unsafe, preflight or socket-opening requests (403), then the credential against the scope the
 * route needs (401 or 403). The credential comes from a Bearer Authorization header or the token
 * cookie. It grants admin when it matches the configured token, otherwise the widest scope of a
 * known key.
 */
#include "brask/server/http/access.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "brask/core/secret.h"
#include "brask/server/http/cors.h"
#include "brask/server/texts.h"

namespace brask::server::http {
namespace {

namespace ip = boost::asio::ip;

// Indexed by a Scope's numeric value, so the order must follow the enum. scope_name's at() throws
// for any value past the fourth.
constexpr std::array<std::string_view, 4> kScopeNames = {"", "read", "write", "admin"};
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kAny = "*";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Limits only the length: "99999" passes although no port is that large.
bool is_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Letters, digits, '-', '.', '_' for a name; hex digits, ':', '.' and a zone ('%') for an IPv6
// address in brackets.
bool is_name_text(std::string_view name, bool bracketed) {
  return !name.empty() && std::ranges::all_of(name, [bracketed](unsigned char c) {
    if (bracketed) return std::isxdigit(c) != 0 || c == ':' || c == '.' || c == '%';
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
}

std::optional<ip::address> address_of(std::string_view name) {
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(name), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_loopback(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// An origin as a browser sends it, split: "https://[::1]:8080" gives the authority
// "[::1]:8080" and the name "::1". Nullopt for "null" and anything that is not scheme://authority.
struct Origin {
  std::string authority;
  std::string name;
};

std::optional<Origin> parse_origin(std::string_view text) {
  const auto origin = lower(text);
  std::string_view rest = origin;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  auto name = host_name_of(rest);
  if (!name) return std::nullopt;
  return Origin{std::string(rest), std::move(*name)};
}

// An origin given with --allow-origin, in the form compared: lower case, no trailing slash.
std::string normal_origin(std::string_view text) {
  auto origin = lower(text);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

// A host name given with --allow-host, in the form host_name_of gives; nullopt when it is not a
// name alone.
std::optional<std::string> normal_host(std::string_view text) {
  // A bare IPv6 literal such as "::1" is kept whole, lower-cased, because host_name_of would split
  // it at its first colon.
  if (const auto address = address_of(text); address && address->is_v6()) return lower(text);
  auto name = host_name_of(text);
  if (!name) return std::nullopt;
  auto given = lower(text);
  if (given.starts_with('[') && given.ends_with(']')) given = given.substr(1, given.size() - 2);
  if (given.ends_with('.')) given.pop_back();
  // Refuses anything beyond the name: "a.b:80" gives the name "a.b", which differs from "a.b:80".
  if (given != *name) return std::nullopt;
  return name;
}

// RFC 6750's b64token: what may follow "Bearer " and stand in a cookie unquoted.
bool is_bearer_token(std::string_view token) {
  // '=' padding is allowed only at the end. An empty token or one made only of '=' has no body and
  // is refused; "ab=cd" fails on its inner '='.
  const auto body_end = token.find_last_not_of('=');
  if (body_end == std::string_view::npos) return false;
  return std::ranges::all_of(token.substr(0, body_end + 1), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/';
  });
}

// Only these methods may come from a foreign origin; refusal still checks their credential.
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

Response refused(unsigned status, std::string_view text) {
  return Response::json(nlohmann::json{{"error", text}}, status);
}

Response unauthenticated(std::string_view text, std::string_view challenge) {
  auto response = refused(401, text);
  response.headers.emplace_back("www-authenticate", challenge);
  return response;
}

}  // namespace

std::string_view scope_name(Scope scope) {
  return kScopeNames.at(static_cast<std::size_t>(scope));
}

// Unknown names are ignored and the widest known one wins: {"read", "x", "admin"} gives admin.
// This relies on read < write < admin in the enum.
Scope widest_scope(const std::vector<std::string>& names) {
  Scope widest = Scope::none;
  for (const auto& name : names) {
    for (const auto scope : {Scope::read, Scope::write, Scope::admin}) {
      if (name == scope_name(scope)) widest = std::max(widest, scope);
    }
  }
  return widest;
}

// For example, "Example.COM.:8080" gives the name "example.com": lower-cased, with one trailing
// dot removed. "[::1]:80" gives "::1". The dot is removed only outside brackets.
std::optional<std::string> host_name_of(std::string_view authority) {
  std::string_view name;
  std::string_view port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && (!rest.starts_with(':') || !is_digits(rest.substr(1)))) {
      return std::nullopt;
    }
    bracketed = true;
  } else {
    // Splits at the first colon, so an unbracketed "::1" leaves an empty name and the port ":1",
    // and is refused.
    const auto colon = authority.find(':');
    name = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!is_digits(port)) return std::nullopt;
    }
  }
  if (!is_name_text(name, bracketed)) return std::nullopt;
  auto out = lower(name);
  if (!bracketed && out.ends_with('.')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_loopback_name(std::string_view name) {
  // Compared exactly, so the name must already be lower case, as host_name_of returns it.
  if (name == kLocalhost) return true;
  const auto address = address_of(name);
  return address && is_loopback(*address);
}

std::optional<std::string> options_error(const AccessOptions& options) {
  for (const auto& origin : options.allow_origins) {
    if (origin != kAny && !parse_origin(normal_origin(origin))) {
      return fmt::format(fmt::runtime(texts::kErrBadOrigin), origin);
    }
  }
  for (const auto& host : options.allow_hosts) {
    if (host != kAny && !normal_host(host)) {
      return fmt::format(fmt::runtime(texts::kErrBadAllowedHost), host);
    }
  }
  if (!options.token.empty() && !is_bearer_token(options.token)) {
    return std::string(texts::kErrBadToken);
  }
  const auto listen = address_of(options.listen_address);
  if (!listen)
    return fmt::format(fmt::runtime(texts::kErrBadListenAddress), options.listen_address);
  if (!is_loopback(*listen) && options.token.empty()) {
    return fmt::format(fmt::runtime(texts::kErrNoTokenOffLoopback), options.listen_address);
  }
  return std::nullopt;
}

Access::Access(AccessOptions options, KeyScopes key_scopes, ScopeOf scope_of)
    : options_(std::move(options)),
      key_scopes_(std::move(key_scopes)),
      scope_of_(std::move(scope_of)) {
  for (auto& origin : options_.allow_origins) {
    any_origin_ = any_origin_ || origin == kAny;
    origin = normal_origin(origin);
  }
  for (auto& host : options_.allow_hosts) {
    any_host_ = any_host_ || host == kAny;
    // value_or keeps the raw text of an entry normal_host refuses, and options_error reports such
    // entries.
    host = normal_host(host).value_or(host);
  }
  const auto listen = address_of(options_.listen_address);
  any_address_ = listen && listen->is_unspecified();
}

// A safe-method request from a foreign origin is not refused here; it goes on to the credential
// check. add_cors_headers gives it no allow-origin header.
std::optional<Response> Access::refusal(const Request& request, bool opens_socket) const {
  if (!host_allowed(request)) return refused(421, texts::kErrHostNotAllowed);
  const bool preflight = is_preflight(request);
  if (origin_kind(request) == OriginKind::foreign &&
      (preflight || opens_socket || !is_safe_method(request.method))) {
    return refused(403, texts::kErrOriginNotAllowed);
  }
  // A preflight never carries credentials: it is answered so that the request itself can.
  if (preflight || !token_required() || !scope_of_) return std::nullopt;
  const auto needed = scope_of_(request);
  // A route for which scope_of_ names no scope needs no credential.
  if (!needed) return std::nullopt;
  return credential_refusal(request, *needed);
}

// No credential gives 401, with the malformed text when Authorization used another scheme. An
// unknown credential gives 401 with the invalid challenge. A known but too narrow one gives 403: a
// read key on a write route, for example.
std::optional<Response> Access::credential_refusal(const Request& request, Scope needed) const {
  bool malformed = false;
  const auto credential = credential_of(request, &malformed);
  if (credential.empty()) {
    return unauthenticated(malformed ? texts::kErrAuthorizationMalformed : texts::kErrTokenMissing,
                           texts::kChallenge);
  }
  const auto granted = grant(credential);
  if (!granted) return unauthenticated(texts::kErrTokenInvalid, texts::kChallengeInvalid);
  if (*granted >= needed) return std::nullopt;
  auto response =
      refused(403, fmt::format(fmt::runtime(texts::kErrScopeMissing), scope_name(needed)));
  response.headers.emplace_back(
      "www-authenticate", fmt::format(fmt::runtime(texts::kChallengeScope), scope_name(needed)));
  return response;
}

void Access::add_cors_headers(const Request& request, Response& response) const {
  // Vary is added even when no allow-origin header follows, because the answer depends on these
  // request headers.
  response.headers.emplace_back(
      "vary", "origin, access-control-request-method, access-control-request-headers");
  if (any_origin_) {
    response.headers.emplace_back("access-control-allow-origin", kAny);
  } else if (origin_kind(request) == OriginKind::allowed) {
    // Echoes the request's own origin rather than "*".
    response.headers.emplace_back("access-control-allow-origin", request.header("origin"));
  } else {
    return;
  }
  response.headers.emplace_back("access-control-expose-headers", kAny);
}

std::optional<Scope> Access::grant(std::string_view credential) const {
  if (core::same_secret(credential, options_.token)) return Scope::admin;
  if (!key_scopes_) return std::nullopt;
  const auto scopes = key_scopes_(credential);
  if (!scopes) return std::nullopt;
  return widest_scope(*scopes);
}

// The scheme is matched case-insensitively. A bare "Bearer" with nothing after it fails the size
// test and counts as another scheme, so it is marked malformed.
std::string_view Access::credential_of(const Request& request, bool* malformed) {
  const auto authorization = trim(request.header("authorization"));
  if (!authorization.empty()) {
    constexpr std::string_view kBearer = "bearer ";
    if (authorization.size() > kBearer.size() &&
        lower(authorization.substr(0, kBearer.size())) == kBearer) {
      return trim(authorization.substr(kBearer.size()));
    }
    // Another scheme (a proxy's Basic, say): the cookie may still speak for the request.
    if (malformed != nullptr) *malformed = true;
  }
  // Several cookie headers arrive joined with "; " (HTTP/2) or ", " (HTTP/1.1).
  std::string_view cookies = request.header("cookie");
  // Walks the pairs split at ';' or ',', and the first token cookie wins.
  while (!cookies.empty()) {
    const auto end = cookies.find_first_of(";,");
    const auto pair = trim(cookies.substr(0, end));
    // Requires '=' right after the name, so a cookie whose name only starts with kTokenCookie is
    // skipped.
    if (pair.size() > kTokenCookie.size() && pair.starts_with(kTokenCookie) &&
        pair[kTokenCookie.size()] == '=') {
      return pair.substr(kTokenCookie.size() + 1);
    }
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return {};
}

bool Access::host_allowed(const Request& request) const {
  // No Host at all (HTTP/1.0, an HTTP/2 request without :authority) names nothing to rebind:
  // browsers always send one.
  if (any_host_ || !request.headers.contains("host")) return true;
  const auto name = host_name_of(request.header("host"));
  // A Host value that does not parse is refused.
  if (!name) return false;
  if (is_loopback_name(*name) ||
      std::ranges::find(options_.allow_hosts, *name) != options_.allow_hosts.end()) {
    return true;
  }
  // An IP-literal Host that is not loopback passes only when listening on any address or when it
  // equals the listen address; any other name is refused.
  const auto address = address_of(*name);
  return address && (any_address_ || address == address_of(options_.listen_address));
}

Access::OriginKind Access::origin_kind(const Request& request) const {
  if (!request.headers.contains("origin")) return OriginKind::absent;
  if (any_origin_) return OriginKind::allowed;
  const auto sent = request.header("origin");
  const auto origin = parse_origin(sent);
  if (!origin) return OriginKind::foreign;
  // The server's own page: the origin names the host the request was sent to (and that host
  // passed the check above).
  if (is_loopback_name(origin->name) || origin->authority == lower(request.header("host")) ||
      std::ranges::find(options_.allow_origins, normal_origin(sent)) !=
          options_.allow_origins.end()) {
    return OriginKind::allowed;
  }
  return OriginKind::foreign;
}

}  // namespace brask::server::http
