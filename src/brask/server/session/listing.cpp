/*
 * Answers a session list query. It filters the session map by status, source, agent, whether the
 * session has issues, and a lowercased text search. It then sorts the matches newest first and
 * returns one page of summaries with the total number of matches.
 */
#include "brask/server/session/listing.h"

#include <algorithm>
#include <vector>

#include "brask/core/unicode.h"
#include "brask/server/session/view.h"

namespace brask::server::session {
namespace {

using nlohmann::json;

bool contains_text(const SessionState& record, const std::string& lowered) {
  // Empty search text matches every record; otherwise the lowercased text must occur in the
  // lowercased id or task.
  if (lowered.empty()) return true;
  return core::to_lower_unicode(record.id).find(lowered) != std::string::npos ||
         core::to_lower_unicode(record.task).find(lowered) != std::string::npos;
}

bool matches(const SessionState& record, const ListQuery& query, const std::string& lowered) {
  if (query.status && record.status != *query.status) return false;
  if (query.source && source_text(record) != *query.source) return false;
  if (query.agent && record.agent_type != *query.agent) return false;
  // has_issues set to true keeps only sessions with at least one issue; false keeps only those
  // with none.
  if (query.has_issues && (record.figures->issues() > 0) != *query.has_issues) {
    return false;
  }
  return contains_text(record, lowered);
}

}  // namespace

json list_sessions(const SessionMap& sessions, const ListQuery& query) {
  const auto lowered = core::to_lower_unicode(query.text);
  std::vector<const SessionState*> found;
  for (const auto& [id, record] : sessions) {
    if (matches(record, query, lowered)) found.push_back(&record);
  }
  // Newest first; sessions made at the same instant in the order of their ids.
  std::sort(found.begin(), found.end(), [](const SessionState* a, const SessionState* b) {
    // Ids break ties, so the order is the same from one call to the next.
    return a->created_at != b->created_at ? a->created_at > b->created_at : a->id < b->id;
  });
  // The page size is capped at kMaxPageSize, and an offset past the end gives an empty page. With
  // 12 matches, offset 10 and limit 5: first is 10, last is 12, so two summaries are returned.
  const auto limit = std::min(query.limit, kMaxPageSize);
  const auto first = std::min(query.offset, found.size());
  const auto last = first + std::min(limit, found.size() - first);
  json page = json::array();
  for (auto i = first; i < last; ++i) page.push_back(summary_json(*found[i]));
  // offset is echoed as asked, even past the end, while limit shows the capped page size.
  return {{"sessions", std::move(page)},
          {"total", found.size()},
          {"limit", limit},
          {"offset", query.offset}};
}

}  // namespace brask::server::session
