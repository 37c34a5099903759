#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "brask/core/records.h"
#include "brask/server/alerts/alert_store.h"
#include "brask/server/alerts/rule.h"
#include "brask/server/session/store.h"

namespace brask::server::alerts {

// How deliveries are made. The defaults are what the server uses.
struct HubOptions {
  std::chrono::milliseconds attempt_timeout{5'000};
  // Attempts in all (the first and its retries), and the wait before the first retry, doubled
  // before each further one: 0.5 s, 1 s, 2 s by default.
  std::uint32_t max_attempts = 4;
  std::chrono::milliseconds first_backoff{500};
  // The same session, cause and rule within this window send once.
  std::chrono::milliseconds dedup_window{std::chrono::minutes(1)};
  // Alerts waiting for a free sender at most; more are dropped and counted.
  std::size_t queue_capacity = 1'000;
  // Deliveries under way at once.
  std::size_t max_in_flight = 8;
};

// Something that happened in a session, as an alert tells it.
struct Happening {
  AlertKind kind = AlertKind::Issue;
  std::string session_id;
  std::string task;
  std::string agent_id;
  // What makes two happenings the same for de-duplication (a category, an intervention's tag).
  std::string cause;
  // For issues: what rules filter on.
  core::Severity severity = core::Severity::Info;
  std::string category;
  // The issue, intervention, decision or error in its JSON form, under `member`.
  std::string member;
  nlohmann::json detail;
  // One readable line: what happened.
  std::string summary;
};

struct HubFigures {
  std::size_t queued = 0;
  std::size_t in_flight = 0;
  std::uint64_t dropped = 0;       // queue full
  std::uint64_t deduplicated = 0;  // same cause within the window
};

// Matches what happens in sessions against the rules and delivers the alerts on a thread of its
// own, never on the caller's: raising an alert only queues it. Each delivery is tried up to
// `max_attempts` times, each attempt within `attempt_timeout`, and recorded in the store at every
// step. Also the store's watch: every session admitted gets a listener that raises alerts from
// what its logs take.
class AlertHub final : public session::SessionWatch, public std::enable_shared_from_this<AlertHub> {
 public:
  static std::shared_ptr<AlertHub> create(std::shared_ptr<AlertStore> store,
                                          HubOptions options = {});
  ~AlertHub() override;
  AlertHub(const AlertHub&) = delete;
  AlertHub& operator=(const AlertHub&) = delete;

  // Where the dashboard is reached, for the links in alerts ("http://127.0.0.1:3000").
  void set_base_url(std::string base);
  // Queues an alert for every rule that wants `happening`.
  void raise(const Happening& happening);
  HubFigures figures() const;
  AlertStore& store() const { return *store_; }
  // Ends the sender thread; deliveries under way end where they are. Idempotent.
  void stop();

  harness::LogListenerPtr listener_for(const session::SessionState& record) override;

  // The bodies posted for `happening` in either format, `at` and `link` given.
  static nlohmann::json json_body(const Happening& happening, const std::string& at,
                                  const std::string& link);
  static nlohmann::json slack_body(const Happening& happening, const std::string& link);

 private:
  AlertHub(std::shared_ptr<AlertStore> store, HubOptions options);
  bool wanted(const AlertRule& rule, const Happening& happening) const;
  // Called with the mutex held.
  bool seen_recently(const std::string& key, std::chrono::steady_clock::time_point now);
  void start_next();
  void finished();

  const std::shared_ptr<AlertStore> store_;
  const HubOptions options_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::string base_url_;
  std::deque<Delivery> waiting_;
  std::size_t in_flight_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t deduplicated_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> last_sent_;
  bool stopped_ = false;
};

}  // namespace brask::server::alerts
