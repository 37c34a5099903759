/*
 * Turns what sessions log into webhook alerts and sends them from a thread owned by the hub. A
 * SessionListener turns each log event into a Happening and hands it to the hub through a weak
 * pointer. raise then matches it against the store's rules, suppresses repeats of the same rule,
 * session and cause, bounds the queue, records a Delivery in the store and queues it. start_next
 * spawns up to max_in_flight deliver coroutines on the hub's io_context, and finished frees a slot
 * and starts the next one. mutex_ guards the queue, counters, de-dup map, base URL and stopped
 * flag.
 */
#include "brask/server/alerts/hub.h"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brask/core/log.h"
#include "brask/core/records_json.h"
#include "brask/core/time.h"
#include "brask/integrations/claude_code_answer.h"
#include "brask/server/alerts/webhook.h"
#include "brask/server/session/external.h"

namespace brask::server::alerts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kLinkPath = "/#live?id=";
// Filled with the severity's name, the category and the issue's description.
constexpr std::string_view kIssueSummary = "{} {}: {}";
constexpr std::string_view kStopSummary = "{}: {}";
constexpr std::string_view kDenySummary = "{} denied for {}: {}";
constexpr std::string_view kFailedSummary = "agent failed: {}";
// Filled with kind, session id, agent id, summary, task, and the link on its own last line.
constexpr std::string_view kSlackText = "[brask] {} in session {} (agent {}): {}\nTask: {}\n{}";
constexpr std::string_view kHttpStatus = "HTTP status {}";
constexpr std::string_view kLogDelivered = "Alert delivered";
constexpr std::string_view kLogFailed = "Alert not delivered";
constexpr std::string_view kLogDropped = "Alert queue full: alert dropped";

// Slack reads <, > and & as markup: a session's texts are shown as they are, never as links.
std::string slack_escaped(std::string_view text) {
  std::string out;
  // Escaping only lengthens the text, so the input size is a lower bound.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Wall-clock RFC 3339 UTC text for stored timestamps and the body's "at"; de-duplication uses the
// steady clock instead.
std::string now_text() {
  return core::format_rfc3339_z(core::utc_now());
}

// A session's logs, told to the hub. Holds the hub weakly: a session may outlive the server's
// hub in a test, and must not keep it.
class SessionListener final : public harness::LogListener {
 public:
  // Copies the session's id, task and agent id so every happening can carry them without going
  // back to the session record.
  SessionListener(std::weak_ptr<AlertHub> hub, std::string id, std::string task,
                  std::string agent_id)
      : hub_(std::move(hub)),
        id_(std::move(id)),
        task_(std::move(task)),
        agent_id_(std::move(agent_id)) {}

  // One happening per issue; the cause "issue:<category>" ignores severity and description, so
  // issues of one category in one session de-duplicate together.
  void on_issues(std::span<const core::DetectedIssue> issues) override {
    for (const auto& issue : issues) {
      auto happening = base(AlertKind::Issue);
      happening.category = std::string(core::category_name(issue.category));
      happening.severity = issue.severity;
      happening.cause = "issue:" + happening.category;
      happening.member = "issue";
      happening.detail = core::issue_to_json(issue);
      happening.summary =
          fmt::format(fmt::runtime(kIssueSummary), core::severity_name(issue.severity),
                      happening.category, issue.description);
      raise(happening);
    }
  }

  void on_chosen(std::span<const core::Intervention> interventions) override {
    for (const auto& intervention : interventions) {
      // Interventions that do not stop the agent raise nothing.
      if (!core::is_stopping(intervention)) continue;
      auto happening = base(AlertKind::Stop);
      const auto tag = core::intervention_tag(intervention);
      // The cause is keyed by the intervention's tag, so different kinds of stop are not
      // suppressed as repeats of each other.
      happening.cause = "stop:" + tag;
      happening.member = "intervention";
      happening.detail = core::intervention_to_json(intervention);
      happening.summary = fmt::format(fmt::runtime(kStopSummary), tag,
                                      integrations::intervention_message(intervention));
      raise(happening);
    }
  }

  void on_budget_stop(const core::Intervention& stop) override {
    auto happening = base(AlertKind::Budget);
    // The cause has no further key, so a session's budget stops raise at most once per rule within
    // the de-dup window.
    happening.cause = "budget";
    happening.member = "intervention";
    happening.detail = core::intervention_to_json(stop);
    happening.summary = integrations::intervention_message(stop);
    raise(happening);
  }

  void on_decision(const harness::HookDecision& decision) override {
    // Only a decision whose text is exactly "deny" alerts; any other decision is ignored.
    if (decision.decision != "deny") return;
    auto happening = base(AlertKind::Deny);
    happening.cause = "deny:" + decision.tool_name;
    happening.member = "decision";
    happening.detail = {{"hook_event_name", decision.hook_event_name},
                        {"tool_name", decision.tool_name},
                        {"decision", decision.decision},
                        {"reason", decision.reason}};
    happening.summary = fmt::format(fmt::runtime(kDenySummary), decision.hook_event_name,
                                    decision.tool_name, decision.reason);
    raise(happening);
  }

  void on_failed(const std::string& error) override {
    auto happening = base(AlertKind::Failed);
    happening.cause = "failed";
    happening.member = "error";
    // The detail is the error text itself, stored as a JSON string.
    happening.detail = error;
    happening.summary = fmt::format(fmt::runtime(kFailedSummary), error);
    raise(happening);
  }

 private:
  // Fills the fields every kind shares; each handler then sets kind-specific fields, cause,
  // member, detail and summary.
  Happening base(AlertKind kind) const {
    Happening happening;
    happening.kind = kind;
    happening.session_id = id_;
    happening.task = task_;
    happening.agent_id = agent_id_;
    return happening;
  }
  void raise(const Happening& happening) {
    // Once the hub is gone the lock yields null and the happening is dropped without a word.
    if (auto hub = hub_.lock()) hub->raise(happening);
  }

  std::weak_ptr<AlertHub> hub_;
  const std::string id_;
  const std::string task_;
  const std::string agent_id_;
};

// One delivery, attempt after attempt, each step written to the store.
asio::awaitable<void> deliver(std::shared_ptr<AlertStore> outbox, Delivery delivery,
                              HubOptions options) {
  // Parsed once per delivery; if it fails, every attempt fails with the parse error and the
  // delivery is still retried until max_attempts.
  auto url = parse_webhook_url(delivery.url);
  auto backoff = options.first_backoff;
  auto& store = *outbox;
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    // The attempt is counted and stored as Sending before posting, so the store shows an attempt
    // under way.
    ++delivery.attempts;
    delivery.status = DeliveryStatus::Sending;
    delivery.updated_at = now_text();
    store.put_delivery(delivery);
    // Starts as the parse error; with a parsed URL it is overwritten by the post's result, so the
    // empty text is never read.
    std::expected<unsigned, std::string> answer = std::unexpected(url ? "" : url.error());
    if (url) {
      auto posting = post_json(*url, delivery.body, options.attempt_timeout);  // named
      answer = co_await std::move(posting);
    }
    // Only a 2xx status counts as delivered; any other status or transport error is a failed
    // attempt.
    if (answer && *answer >= 200 && *answer < 300) {
      delivery.http_status = *answer;
      delivery.status = DeliveryStatus::Delivered;
      delivery.last_error.clear();
    } else {
      // A non-2xx answer keeps its status and gets last_error "HTTP status 503", for example; a
      // transport error leaves http_status as it was and keeps the error text.
      if (answer) delivery.http_status = *answer;
      delivery.last_error =
          answer ? fmt::format(fmt::runtime(kHttpStatus), *answer) : answer.error();
      // With max_attempts 4, failed attempts 1 to 3 are Retrying and the 4th is Failed. A delivery
      // resumed from the store continues from its stored count.
      delivery.status = delivery.attempts >= options.max_attempts ? DeliveryStatus::Failed
                                                                  : DeliveryStatus::Retrying;
    }
    delivery.updated_at = now_text();
    store.put_delivery(delivery);
    if (delivery.status != DeliveryStatus::Retrying) break;
    // Waits on the coroutine's executor, so a backoff ties up no thread. With first_backoff 500 ms
    // the waits before attempts 2, 3 and 4 are 500, 1000 and 2000 ms.
    asio::steady_timer wait(executor, backoff);
    co_await wait.async_wait(asio::use_awaitable);
    backoff *= 2;
  }
  // Logged once per delivery, after its final status is stored.
  const auto logger = core::logger(core::kLogServer);
  if (delivery.status == DeliveryStatus::Delivered) {
    logger->info("{} delivery_id={} session_id={} kind={} attempts={}", kLogDelivered, delivery.id,
                 core::log_value(delivery.session_id), kind_name(delivery.kind), delivery.attempts);
  } else {
    logger->warn("{} delivery_id={} session_id={} kind={} attempts={} error={}", kLogFailed,
                 delivery.id, core::log_value(delivery.session_id), kind_name(delivery.kind),
                 delivery.attempts, core::log_value(delivery.last_error));
  }
}

}  // namespace

// Construction goes through here so the hub is always owned by a shared_ptr, which weak_from_this
// in listener_for needs.
std::shared_ptr<AlertHub> AlertHub::create(std::shared_ptr<AlertStore> store, HubOptions options) {
  std::shared_ptr<AlertHub> hub(new AlertHub(std::move(store), options));
  // The work guard keeps context_.run from returning while nothing is queued.
  hub->work_.emplace(hub->context_.get_executor());
  // Captures a raw pointer so the thread does not keep the hub alive; the destructor's stop joins
  // the thread first.
  hub->thread_ = std::thread([hub = hub.get()] { hub->context_.run(); });
  // What the outbox held from before (a durable store after a restart) is sent again.
  for (auto& owed : hub->store_->unfinished()) {
    std::lock_guard lock(hub->mutex_);
    // Resumed deliveries keep their ids and attempt counts and go to the queue before the first
    // start_next.
    hub->waiting_.push_back(std::move(owed));
  }
  hub->start_next();
  return hub;
}

AlertHub::AlertHub(std::shared_ptr<AlertStore> store, HubOptions options)
    : store_(std::move(store)), options_(options) {}

AlertHub::~AlertHub() {
  // Joins the sender thread before any member it uses is destroyed.
  stop();
}

void AlertHub::stop() {
  {
    std::lock_guard lock(mutex_);
    // The flag, set under the lock, makes raise and start_next stop queuing and spawning; a second
    // call returns here.
    if (stopped_) return;
    stopped_ = true;
  }
  // Dropping the guard and stopping the context makes run return, so the join below cannot hang;
  // coroutines still waiting are not resumed.
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void AlertHub::set_base_url(std::string base) {
  std::lock_guard lock(mutex_);
  base_url_ = std::move(base);
}

HubFigures AlertHub::figures() const {
  std::lock_guard lock(mutex_);
  // A snapshot under one lock; "queued" counts only waiting deliveries, not those in flight.
  return {waiting_.size(), in_flight_, dropped_, deduplicated_};
}

harness::LogListenerPtr AlertHub::listener_for(const session::SessionState& record) {
  // An external session is named by its external agent id, any other by its agent type.
  auto agent_id = record.external ? record.external->agent_id : record.agent_type;
  return std::make_shared<SessionListener>(weak_from_this(), record.id, record.task,
                                           std::move(agent_id));
}

// Issues go through the rule's severity and category filter; every other kind needs only to be in
// the rule's `on` set.
bool AlertHub::wanted(const AlertRule& rule, const Happening& happening) const {
  if (happening.kind == AlertKind::Issue) {
    return rule.wants_issue(happening.severity, happening.category);
  }
  return rule.on.contains(happening.kind);
}

bool AlertHub::seen_recently(const std::string& key, std::chrono::steady_clock::time_point now) {
  // The map is pruned of what the window has passed as it grows, so a long run keeps it small.
  if (last_sent_.size() >= 4 * options_.queue_capacity) {
    std::erase_if(last_sent_,
                  [&](const auto& entry) { return now - entry.second >= options_.dedup_window; });
  }
  const auto [at, added] = last_sent_.try_emplace(key, now);
  // A repeat within the window is suppressed without refreshing the time, so the window counts
  // from the last send. With a 60 s window and repeats every 30 s, sends happen at 0, 60 and 120
  // s.
  if (!added && now - at->second < options_.dedup_window) return true;
  at->second = now;
  return false;
}

json AlertHub::json_body(const Happening& happening, const std::string& at,
                         const std::string& link) {
  // The detail goes under the happening's member name ("issue", "intervention", "decision" or
  // "error"), so the key changes with the kind.
  return {{"session_id", happening.session_id},
          {"kind", kind_name(happening.kind)},
          {"task", happening.task},
          {"agent_id", happening.agent_id},
          {"at", at},
          {"link", link},
          {"summary", happening.summary},
          {happening.member, happening.detail}};
}

json AlertHub::slack_body(const Happening& happening, const std::string& link) {
  // Session texts are escaped; the kind name and link go in as they are.
  return {
      {"text", fmt::format(fmt::runtime(kSlackText), kind_name(happening.kind),
                           slack_escaped(happening.session_id), slack_escaped(happening.agent_id),
                           slack_escaped(happening.summary), slack_escaped(happening.task), link)}};
}

void AlertHub::raise(const Happening& happening) {
  // One snapshot of the rules; a happening yields one delivery for each rule that wants it.
  const auto rules = store_->rules();
  const auto now = std::chrono::steady_clock::now();
  const auto at = now_text();
  bool queued = false;
  for (const auto& rule : rules) {
    if (!wanted(rule, happening)) continue;
    Delivery delivery;
    std::string link;
    {
      std::lock_guard lock(mutex_);
      // A stopped hub queues nothing more, even for the remaining rules.
      if (stopped_) return;
      // Newlines separate rule id, session id and cause in the de-dup key.
      const auto key = rule.id + '\n' + happening.session_id + '\n' + happening.cause;
      if (seen_recently(key, now)) {
        ++deduplicated_;
        continue;
      }
      // Only waiting deliveries count against the capacity; those in flight do not.
      if (waiting_.size() >= options_.queue_capacity) {
        ++dropped_;
        core::logger(core::kLogServer)
            ->warn("{} session_id={} kind={} dropped={}", kLogDropped,
                   core::log_value(happening.session_id), kind_name(happening.kind), dropped_);
        continue;
      }
      // Built under the lock because set_base_url may change base_url_ from another thread.
      link = base_url_ + std::string(kLinkPath) + happening.session_id;
    }
    delivery.rule_id = rule.id;
    delivery.url = rule.url;
    delivery.format = rule.format;
    delivery.kind = happening.kind;
    delivery.session_id = happening.session_id;
    // Built outside the lock. The replace handler puts replacement characters in place of invalid
    // UTF-8 in session texts instead of throwing.
    delivery.body = (rule.format == BodyFormat::Slack ? slack_body(happening, link)
                                                      : json_body(happening, at, link))
                        .dump(-1, ' ', false, json::error_handler_t::replace);
    delivery.created_at = at;
    delivery.updated_at = at;
    // The store assigns the id, so the delivery is recorded before it is queued.
    delivery.id = store_->put_delivery(delivery);
    // Taken again after the store write; if stop ran meanwhile, the delivery is queued but
    // start_next spawns nothing.
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(delivery));
    queued = true;
  }
  if (queued) start_next();
}

// Fills every free sender slot; create, raise and each finished delivery call it.
void AlertHub::start_next() {
  std::lock_guard lock(mutex_);
  while (!stopped_ && in_flight_ < options_.max_in_flight && !waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    ++in_flight_;
    asio::co_spawn(context_, deliver(store_, std::move(next), options_),
                   // Runs on the sender thread, which `stop` joins before the hub goes.
                   [this](std::exception_ptr) { finished(); });
  }
}

void AlertHub::finished() {
  {
    // The count is decremented in its own scope because start_next takes the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  start_next();
}

}  // namespace brask::server::alerts
