/*
 * Chooses a store backend from a location string and makes database URLs fit to display. A
 * location starting with either PostgreSQL scheme opens the PostgreSQL store; any other string is
 * taken as an SQLite location. without_password strips a password from the user-info part and from
 * the query while keeping the rest as written.
 */
#include <string>
#include <string_view>

#include "brask/store/store.h"

namespace brask::store {
namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

}  // namespace

bool is_database_url(std::string_view where) {
  for (const auto scheme : kSchemes) {
    if (where.starts_with(scheme)) return true;
  }
  return false;
}

std::string without_password(std::string_view url) {
  const auto scheme = url.find("://");
  // A string with no scheme separator is returned unchanged.
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  // The authority runs to the first '/', '?' or '#' after the scheme, or to the end.
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  std::string shown(url.substr(0, start));
  const auto authority = url.substr(start, end - start);
  // The user part ends at the last '@': a password may hold one.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    shown += authority;
  } else {
    const auto user = authority.substr(0, at);
    // Keeps the user name up to its first colon, dropping what follows it.
    shown += user.substr(0, user.find(':'));
    shown += authority.substr(at);
  }
  auto rest = url.substr(end);
  const auto query = rest.find('?');
  if (query == std::string_view::npos) return shown + std::string(rest);
  shown += rest.substr(0, query + 1);
  rest.remove_prefix(query + 1);
  const auto fragment = rest.find('#');
  const auto tail = fragment == std::string_view::npos ? std::string_view{} : rest.substr(fragment);
  rest = rest.substr(0, fragment);
  bool first = true;
  while (!rest.empty() || first) {
    const auto amp = rest.find('&');
    const auto parameter = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Drops both "password=..." and a bare "password". '&' is written only between kept
    // parameters, so dropping the first leaves no leading separator.
    if (!parameter.starts_with("password=") && parameter != "password") {
      if (!first) shown += '&';
      shown += parameter;
      first = false;
    }
    if (amp == std::string_view::npos) break;
  }
  // When every parameter was dropped the lone '?' goes too, so /db?password=x becomes /db.
  if (shown.ends_with('?')) shown.pop_back();
  return shown + std::string(tail);
}

std::expected<std::unique_ptr<Store>, OpenError> open_store(const std::string& where,
                                                            StoreOptions options) {
  if (is_database_url(where)) return open_postgres(where, options);
  return open_sqlite(where, options);
}

}  // namespace brask::store
