/*
 * A table that maps a method and a path pattern to a target. Patterns with the same shape share
 * one entry, and that entry holds one target per method. route() builds the table and throws when
 * the same method is registered twice. match() splits the request path and scores each entry that
 * fits, preferring literal segments from the left. It then looks up the method there, and answers
 * with the fallback when no entry fits, or with an Allow list when the method is missing. routes()
 * lists the table back as method and pattern texts.
 */
#include "brask/server/http/router.h"

#include <stdexcept>

namespace brask::server::http {

// One leading slash is dropped and each '/' starts a new part: "/" gives {""}, "/a/b/" gives {"a",
// "b", ""}, and "//a" gives {"", "a"}.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

Router& Router::route(std::string_view method, std::string_view pattern, Target target) {
  std::vector<Segment> segments;
  for (auto part : split_path(pattern)) {
    // A part such as "{id}" becomes a parameter named "id"; "{}" is also a parameter, with an
    // empty name.
    const bool param = part.size() >= 2 && part.front() == '{' && part.back() == '}';
    segments.push_back({std::string(param ? part.substr(1, part.size() - 2) : part), param});
  }
  Entry* entry = nullptr;
  for (auto& e : entries_) {
    bool same = e.segments.size() == segments.size();
    // Entries match when literal texts agree and parameters sit in the same places, whatever their
    // names. So "/a/{id}" and "/a/{key}" share one entry, and the first registration's names are
    // the ones used.
    for (std::size_t i = 0; same && i < segments.size(); ++i) {
      same = e.segments[i].is_param == segments[i].is_param &&
             (segments[i].is_param || e.segments[i].text == segments[i].text);
    }
    if (same) entry = &e;
  }
  if (entry == nullptr) entry = &entries_.emplace_back(Entry{std::move(segments), {}});
  for (const auto& [m, t] : entry->methods) {
    // A programming error in the route table, caught the first time the server is built.
    if (m == method) throw std::logic_error("route registered twice: " + std::string(pattern));
  }
  entry->methods.emplace_back(std::string(method), std::move(target));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::guard(std::shared_ptr<const Access> access) {
  access_ = std::move(access);
  return *this;
}

// The score has one flag per segment: true for a literal match and false for a parameter. nullopt
// means the entry does not fit the path at all.
std::optional<std::vector<bool>> Router::fit(const Entry& entry,
                                             const std::vector<std::string_view>& parts) const {
  if (entry.segments.size() != parts.size()) return std::nullopt;
  std::vector<bool> score;
  score.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& seg = entry.segments[i];
    if (seg.is_param) {
      if (parts[i].empty()) return std::nullopt;  // a parameter needs at least one character
      score.push_back(false);
    } else {
      if (seg.text != parts[i]) return std::nullopt;
      score.push_back(true);
    }
  }
  return score;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  const auto parts = split_path(path);
  const Entry* best = nullptr;
  std::vector<bool> best_score;
  for (const auto& entry : entries_) {
    auto score = fit(entry, parts);
    // vector<bool> compares lexicographically, so literals further left win. For "/a/b", "/a/{x}"
    // scores {1,0} and beats "/{y}/b" at {0,1}. On a tie the earlier-registered entry stays.
    if (score && (best == nullptr || *score > best_score)) {
      best = &entry;
      best_score = std::move(*score);
    }
  }
  // The fallback is chosen only when no entry's shape fits, whatever the method.
  if (best == nullptr) return Fallback{&fallback_};
  for (const auto& [m, target] : best->methods) {
    // HEAD is answered by the GET handler, as HTTP servers do.
    if (m == method || (method == "HEAD" && m == "GET")) {
      Found found{&target, {}};
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (best->segments[i].is_param) {
          // Parameter values are still percent-encoded here; read_path_params decodes them.
          found.raw_params.emplace_back(best->segments[i].text, std::string(parts[i]));
        }
      }
      return found;
    }
  }
  // Other entries that also fit are not tried. For methods GET and POST the Allow text is
  // "GET,HEAD,POST".
  MethodNotAllowed refused;
  for (const auto& [m, target] : best->methods) {
    if (!refused.allow.empty()) refused.allow += ",";
    refused.allow += m;
    if (m == "GET") refused.allow += ",HEAD";
  }
  return refused;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto& entry : entries_) {
    std::string pattern;
    for (const auto& segment : entry.segments) {
      // The pattern is rebuilt from segments, so "{key}" prints under the entry's first name. A
      // root route with segments {""} prints as "/".
      pattern += segment.is_param ? "/{" + segment.text + "}" : "/" + segment.text;
    }
    for (const auto& [method, target] : entry.methods) all.emplace_back(method, pattern);
  }
  return all;
}

}  // namespace brask::server::http
