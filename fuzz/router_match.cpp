// The server's route table matched against arbitrary methods and paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brask/server/app.h"
#include "brask/server/session/store.h"
#include "check.h"
#include "closed_runner.h"

namespace {

namespace http = brask::server::http;

const http::Router& table() {
  static const auto router =
      brask::server::create_app(brask::server::session::new_store(), closed_runner());
  return *router;
}

bool lists(std::string_view allow, std::string_view method) {
  while (!allow.empty()) {
    const auto comma = allow.find(',');
    if (allow.substr(0, comma) == method) return true;
    allow = comma == std::string_view::npos ? std::string_view{} : allow.substr(comma + 1);
  }
  return false;
}

// Checks one match on its own and returns whether the path matched a pattern at all.
bool check_match(std::string_view method, std::string_view path) {
  const auto match = table().match(method, path);
  if (const auto* found = std::get_if<http::Router::Found>(&match)) {
    FUZZ_CHECK(found->target != nullptr);
    // Every parameter is one whole, non-empty segment of the path, in order.
    const auto parts = http::split_path(path);
    std::size_t next = 0;
    for (const auto& [name, value] : found->raw_params) {
      FUZZ_CHECK(!name.empty() && !value.empty());
      while (next < parts.size() && parts[next] != value) ++next;
      FUZZ_CHECK(next < parts.size());
      ++next;
    }
    return true;
  }
  if (const auto* refused = std::get_if<http::Router::MethodNotAllowed>(&match)) {
    FUZZ_CHECK(!refused->allow.empty() && !lists(refused->allow, method));
    return true;
  }
  FUZZ_CHECK(std::get<http::Router::Fallback>(match).handler != nullptr);
  return false;
}

}  // namespace

// "METHOD path" (a text without a space is a path asked for with GET).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto space = text.find(' ');
  const auto method = space == std::string_view::npos ? "GET" : text.substr(0, space);
  const auto path = space == std::string_view::npos ? text : text.substr(space + 1);

  // Whether a path matches a pattern does not depend on the method asked with.
  const bool matched = check_match(method, path);
  for (std::string_view other : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
    FUZZ_CHECK(check_match(other, path) == matched);
  }
  // HEAD is answered wherever GET is.
  const auto get = table().match("GET", path);
  const auto head = table().match("HEAD", path);
  FUZZ_CHECK(std::holds_alternative<http::Router::Found>(get) ==
             std::holds_alternative<http::Router::Found>(head));
  return 0;
}
