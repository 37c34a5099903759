#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brask/harness/budget.h"
#include "brask/otlp/response.h"
#include "brask/otlp/spans.h"
#include "brask/server/session/gate.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"

// Spans received over OTLP as supervised sessions: each session key (conversation id, session
// id, else trace id) is one external session, made and fed through the same paths as the
// events route, so that it is listed, streamed, audited and alerts like any other.
namespace brask::server::session {

// The agent type of OTLP sessions, which also tells them apart for their own idle end.
inline constexpr std::string_view kOtlpSource = "otlp";

struct OtlpOptions {
  // The preset of every OTLP session (the signals observer runs beside it, as for any external
  // session).
  std::string preset = "solo";
  // A session that gets no span for this long is ended; zero: never.
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  // Export requests applied at once; more are answered 503 with Retry-After.
  std::size_t max_batches = 64;
  // Span ids remembered to drop exporters' retries.
  std::size_t remembered_spans = std::size_t{1} << 18;
  // Traces whose session key is remembered, for the spans of a later batch that do not name it.
  std::size_t remembered_traces = std::size_t{1} << 16;
};

// True for a session that OTLP made.
bool is_otlp_session(const SessionState& record);

// What the receiver keeps between requests, behind its own mutex (held for a lookup or a change,
// never across a co_await).
class OtlpReceiver {
 public:
  explicit OtlpReceiver(OtlpOptions options = {}) : options_(std::move(options)) {}

  const OtlpOptions& options() const { return options_; }

  // Takes a batch slot; false when `max_batches` are being applied already.
  bool enter();
  void leave();

  // Claims the span for this request: false when it was received (or is being applied) already.
  bool claim(std::string_view trace_id, std::string_view span_id);
  // Gives back the claims of spans that were not applied, so that a retry applies them.
  void release(const std::vector<std::uint64_t>& claims);
  static std::uint64_t span_key(std::string_view trace_id, std::string_view span_id);

  std::optional<std::string> session_of_trace(const std::string& trace_id) const;
  void remember_trace(const std::string& trace_id, const std::string& session_key);

 private:
  const OtlpOptions options_;
  mutable std::mutex mutex_;
  std::size_t in_flight_ = 0;
  std::unordered_set<std::uint64_t> spans_;
  std::deque<std::uint64_t> span_order_;  // oldest first, to forget beyond the limit
  std::unordered_map<std::string, std::string> traces_;
  std::deque<std::string> trace_order_;
};

// What applying a batch came to: the answer's partial success, or that the server could not take
// it now (the exporter is to retry; nothing of it was lost, and what was applied is not applied
// twice).
struct OtlpApplied {
  otlp::ExportResult result;
  bool overloaded = false;
};

// Applies a decoded batch: spans without ids are rejected, spans received already are skipped,
// the rest are grouped by session and fed as events in start-time order; a session keyed by its
// trace ends when its root span ends. Spans of a session that has ended are rejected. A session
// made here spends within `budgets`' limits for sessions that name none, when given. With a
// `gate` (other servers share the database), spans of a session another server drives are
// rejected, and the batch is not taken when that cannot be told.
[[nodiscard]] boost::asio::awaitable<OtlpApplied> apply_otlp_batch(
    const SessionStore& store, Runner& runs, OtlpReceiver& receiver, otlp::Batch batch,
    const harness::BudgetPolicy* budgets = nullptr, SessionGate* gate = nullptr);

}  // namespace brask::server::session
