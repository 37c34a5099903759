#include "brask/server/session/otlp_sessions.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "brask/otlp/mapping.h"
#include "brask/otlp/texts.h"
#include "brask/server/session/external.h"

namespace brask::server::session {
namespace texts {
inline constexpr std::string_view kDefaultAgent = "agent";
inline constexpr std::string_view kDefaultTask = "OTLP trace";
inline constexpr std::string_view kRefused = "{} span(s) refused: {}";
inline constexpr std::string_view kDrivenElsewhere =
    "their session is driven by another server sharing the store; send each trace's spans to "
    "one server (a load balancer keyed by trace id)";
}  // namespace texts

namespace {

namespace asio = boost::asio;

// The spans of one session in this batch.
struct Group {
  bool keyed_by_trace = true;
  std::vector<const otlp::Span*> spans;
  std::vector<std::uint64_t> claims;
};

// Where a session stands before its spans are applied.
enum class Standing : std::uint8_t { Absent, Running, IdleEnded, Ended, NotOurs };

asio::awaitable<Standing> standing_of(const SessionStore& store, const std::string& key) {
  auto sessions = co_await store->lock_shared();
  const auto found = sessions->find(key);
  if (found == sessions->end()) co_return Standing::Absent;
  if (!found->second.external) co_return Standing::NotOurs;
  if (found->second.status == SessionStatus::Cancelled) co_return Standing::IdleEnded;
  if (is_finished(found->second.status)) co_return Standing::Ended;
  co_return Standing::Running;
}

// The session's agent: the first agent name its spans carry, else the service's name.
std::string agent_of(const Group& group, const otlp::Batch& batch) {
  for (const auto* span : group.spans) {
    if (auto name = otlp::agent_name_of(*span)) return *name;
  }
  if (auto service = otlp::service_name_of(batch.resources.at(group.spans.front()->resource))) {
    return *service;
  }
  return std::string(texts::kDefaultAgent);
}

// What the session works on: its root span's name, else its first span's.
std::string task_of(const Group& group) {
  const auto root = std::ranges::find_if(group.spans, &otlp::Span::is_root);
  const auto& name = root != group.spans.end() ? (*root)->name : group.spans.front()->name;
  return name.empty() ? std::string(texts::kDefaultTask) : name;
}

bool has_root(const Group& group) {
  return std::ranges::any_of(group.spans, &otlp::Span::is_root);
}

std::vector<core::AgentEvent> events_of(const Group& group, const std::string& agent_id) {
  std::vector<core::AgentEvent> events;
  events.reserve(group.spans.size() * 2);
  for (const auto* span : group.spans) {
    const auto named = otlp::agent_name_of(*span);
    otlp::span_events(*span, named ? *named : agent_id, events);
  }
  // Spans come in start-time order; a span's end goes where its time puts it among the others'
  // (a tool call ends before the agent that made it does).
  std::ranges::stable_sort(events, {}, &core::AgentEvent::timestamp);
  return events;
}

// Counts refused spans by reason, for the answer's error message.
class Refusals {
 public:
  void add(std::size_t spans, std::string reason) {
    if (spans == 0) return;
    total_ += spans;
    by_reason_[std::move(reason)] += spans;
  }
  otlp::ExportResult result() const {
    otlp::ExportResult result;
    result.rejected_spans = total_;
    for (const auto& [reason, count] : by_reason_) {
      if (!result.error_message.empty()) result.error_message += "; ";
      result.error_message += fmt::format(fmt::runtime(texts::kRefused), count, reason);
    }
    return result;
  }

 private:
  std::uint64_t total_ = 0;
  std::map<std::string, std::size_t> by_reason_;
};

// Holds a batch slot for the life of one application.
class Slot {
 public:
  explicit Slot(OtlpReceiver& receiver) : receiver_(receiver), held_(receiver.enter()) {}
  ~Slot() {
    if (held_) receiver_.leave();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  OtlpReceiver& receiver_;
  bool held_;
};

}  // namespace

bool is_otlp_session(const SessionState& record) {
  return record.external != nullptr && record.agent_type == kOtlpSource;
}

bool OtlpReceiver::enter() {
  std::lock_guard lock(mutex_);
  if (in_flight_ >= options_.max_batches) return false;
  ++in_flight_;
  return true;
}

void OtlpReceiver::leave() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

std::uint64_t OtlpReceiver::span_key(std::string_view trace_id, std::string_view span_id) {
  // Ids are random: a 64-bit hash of both stands for the pair (a false match needs a collision
  // among the spans remembered, some 2^-46 at the limit).
  const auto trace = std::hash<std::string_view>{}(trace_id);
  const auto span = std::hash<std::string_view>{}(span_id);
  return trace ^ (span + 0x9e3779b97f4a7c15ULL + (trace << 6) + (trace >> 2));
}

bool OtlpReceiver::claim(std::string_view trace_id, std::string_view span_id) {
  const auto key = span_key(trace_id, span_id);
  std::lock_guard lock(mutex_);
  if (!spans_.insert(key).second) return false;
  span_order_.push_back(key);
  while (span_order_.size() > options_.remembered_spans) {
    spans_.erase(span_order_.front());
    span_order_.pop_front();
  }
  return true;
}

void OtlpReceiver::release(const std::vector<std::uint64_t>& claims) {
  std::lock_guard lock(mutex_);
  // Left in the order queue: forgetting a key that is no longer there changes nothing.
  for (const auto key : claims) spans_.erase(key);
}

std::optional<std::string> OtlpReceiver::session_of_trace(const std::string& trace_id) const {
  std::lock_guard lock(mutex_);
  const auto found = traces_.find(trace_id);
  if (found == traces_.end()) return std::nullopt;
  return found->second;
}

void OtlpReceiver::remember_trace(const std::string& trace_id, const std::string& session_key) {
  std::lock_guard lock(mutex_);
  if (!traces_.insert_or_assign(trace_id, session_key).second) return;
  trace_order_.push_back(trace_id);
  while (trace_order_.size() > options_.remembered_traces) {
    traces_.erase(trace_order_.front());
    trace_order_.pop_front();
  }
}

asio::awaitable<OtlpApplied> apply_otlp_batch(const SessionStore& store, Runner& runs,
                                              OtlpReceiver& receiver, otlp::Batch batch,
                                              const harness::BudgetPolicy* budgets,
                                              SessionGate* gate) {
  OtlpApplied applied;
  const Slot slot(receiver);
  if (!slot.held()) {
    applied.overloaded = true;
    co_return applied;
  }
  Refusals refusals;

  // The session of each trace: the key a span of it names (in this batch or an earlier one),
  // else the trace itself.
  std::map<std::string, std::string> named;
  for (const auto& span : batch.spans) {
    if (auto key = otlp::named_session_key(span); key && !span.trace_id.empty()) {
      named.try_emplace(span.trace_id, std::move(*key));
    }
  }
  for (const auto& [trace, key] : named) receiver.remember_trace(trace, key);

  std::vector<const otlp::Span*> ordered;
  ordered.reserve(batch.spans.size());
  std::size_t without_ids = 0;
  for (const auto& span : batch.spans) {
    if (span.trace_id.empty() || span.span_id.empty() || otlp::all_zero(span.trace_id) ||
        otlp::all_zero(span.span_id)) {
      ++without_ids;
    } else {
      ordered.push_back(&span);
    }
  }
  refusals.add(without_ids, std::string(otlp::texts::kZeroIds));
  std::ranges::stable_sort(ordered, {}, &otlp::Span::start_unix_nano);

  std::map<std::string, Group> groups;
  for (const auto* span : ordered) {
    // A span received already (an exporter's retry) is skipped, not refused: it was applied.
    if (!receiver.claim(span->trace_id, span->span_id)) continue;
    std::string key;
    bool by_trace = false;
    if (const auto found = named.find(span->trace_id); found != named.end()) {
      key = found->second;
    } else if (auto remembered = receiver.session_of_trace(span->trace_id)) {
      key = std::move(*remembered);
    } else {
      key = span->trace_id;
      by_trace = true;
    }
    auto& group = groups[key];
    group.keyed_by_trace = by_trace;
    group.spans.push_back(span);
    group.claims.push_back(OtlpReceiver::span_key(span->trace_id, span->span_id));
  }

  for (auto at = groups.begin(); at != groups.end(); ++at) {
    const auto& key = at->first;
    auto& group = at->second;
    if (applied.overloaded) {
      receiver.release(group.claims);
      continue;
    }
    if (gate != nullptr) {
      auto asking = gate->may_drive(key);  // named: no temporary across the co_await
      const auto answer = co_await std::move(asking);
      if (answer != SessionGate::Answer::Here) {
        receiver.release(group.claims);
        if (answer == SessionGate::Answer::Unavailable) {
          applied.overloaded = true;
        } else {
          refusals.add(group.spans.size(), std::string(texts::kDrivenElsewhere));
        }
        continue;
      }
    }
    const auto agent_id = agent_of(group, batch);
    ExternalSpec spec;
    spec.id = key;
    spec.task = task_of(group);
    spec.agent_type = kOtlpSource;
    spec.preset = receiver.options().preset;
    spec.agent_id = agent_id;
    if (budgets) spec.budget = budgets->budget_for();

    auto looking = standing_of(store, key);  // named: no temporary across the co_await
    const auto standing = co_await std::move(looking);
    if (standing == Standing::Absent) {
      auto ensuring = ensure_external_session(store, runs, spec);  // named: no temporary across it
      const auto made = co_await std::move(ensuring);
      if (!made) {
        receiver.release(group.claims);
        if (made.error().refusal == FeedRefusal::StoreFull) {
          applied.overloaded = true;
        } else {
          refusals.add(group.spans.size(), made.error().message);
        }
        continue;
      }
    } else if (standing == Standing::IdleEnded) {
      auto reopening = reopen_idle_session(store, runs, spec);  // named, as above
      const auto reopened = co_await std::move(reopening);
      if (!reopened) {
        receiver.release(group.claims);
        refusals.add(group.spans.size(), reopened.error().message);
        continue;
      }
    }

    auto events = events_of(group, agent_id);
    // The feed keeps a reference to what runs after it: a named value, alive until it is done.
    const AfterFeed nothing_after;
    auto feeding = feed_external_events(store, key, std::move(events), nothing_after);
    const auto fed = co_await std::move(feeding);
    if (!fed) {
      receiver.release(group.claims);
      refusals.add(group.spans.size(), fed.error().message);
      continue;
    }
    // A session of one trace is over once its root span has ended (a failed root ended it
    // already); one of a conversation or session id spans several traces and ends when idle.
    if (group.keyed_by_trace && has_root(group) && fed->status == SessionStatus::Running) {
      auto completing = complete_external_session(store, key);  // named, as above
      co_await std::move(completing);
    }
  }
  if (applied.overloaded) co_return applied;
  applied.result = refusals.result();
  co_return applied;
}

}  // namespace brask::server::session
