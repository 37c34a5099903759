// Alert rules and their delivery, against a receiver on a loopback port of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "brask/server/alerts/hub.h"
#include "brask/server/alerts/rule.h"

namespace brask::server::alerts {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// A webhook receiver: answers each POST with the next scripted status (the last one repeats),
// after `delay`, and keeps every body it got.
class Receiver {
 public:
  explicit Receiver(std::vector<unsigned> statuses, std::chrono::milliseconds delay = 0ms)
      : statuses_(statuses.begin(), statuses.end()), delay_(delay) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(context_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void serve() {
    while (true) {
      tcp::socket socket(context_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (stopping_ || error) return;
      std::string data;
      const auto head_end = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", error);
      if (error) continue;
      const auto head = data.substr(0, head_end);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      if (data.size() < head_end + length) {
        asio::read(socket, asio::dynamic_buffer(data),
                   asio::transfer_exactly(head_end + length - data.size()), error);
      }
      unsigned status = 200;
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(data.substr(head_end, length));
        targets_.push_back(head.substr(0, head.find("\r\n")));
        status = statuses_.front();
        if (statuses_.size() > 1) statuses_.pop_front();
      }
      std::this_thread::sleep_for(delay_);
      const auto answer = "HTTP/1.1 " + std::to_string(status) +
                          " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(answer), error);
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  std::deque<unsigned> statuses_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

// A loopback port nobody listens on.
std::string dead_url() {
  asio::io_context context;
  tcp::acceptor probe(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/hook";
}

HubOptions quick() {
  HubOptions options;
  options.attempt_timeout = 2s;
  options.max_attempts = 3;
  options.first_backoff = 10ms;
  return options;
}

AlertRule rule(const std::string& url, const char* id = "r1",
               std::set<AlertKind> on = {AlertKind::Issue, AlertKind::Stop}) {
  AlertRule made;
  made.id = id;
  made.url = url;
  made.on = std::move(on);
  return made;
}

Happening leak(const std::string& session = "s1") {
  Happening happening;
  happening.kind = AlertKind::Issue;
  happening.session_id = session;
  happening.task = "fix <the> build & ship";
  happening.agent_id = "agent";
  happening.severity = core::Severity::Critical;
  happening.category = "secret_leak";
  happening.cause = "issue:secret_leak";
  happening.member = "issue";
  happening.detail = {{"category", "secret_leak"}};
  happening.summary = "Critical secret_leak: OpenAI API key (sk-p…) in the result of Bash";
  return happening;
}

// Waits until every delivery the store holds has ended (or a generous bound passes).
std::vector<Delivery> settled(const AlertHub& hub, std::size_t expected) {
  for (int k = 0; k < 1'000; ++k) {
    auto all = hub.store().deliveries(100);
    const bool done =
        all.size() >= expected && std::ranges::all_of(all, [](const Delivery& d) {
          return d.status == DeliveryStatus::Delivered || d.status == DeliveryStatus::Failed;
        });
    if (done) return all;
    std::this_thread::sleep_for(10ms);
  }
  return hub.store().deliveries(100);
}

TEST(AlertRules, BadBodiesAreRefusedNamingTheMember) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "body"},
      {json::object(), "url"},
      {{{"url", 7}}, "url"},
      {{{"url", ""}}, "url"},
      {{{"url", "ftp://example.test/x"}}, "url"},
      {{{"url", "file:///etc/passwd"}}, "url"},
      {{{"url", "http://"}}, "url"},
      {{{"url", "http://user:secret@example.test/"}}, "url"},
      {{{"url", "http://example.test:99999/"}}, "url"},
      {{{"url", "http://example.test/"}, {"format", "xml"}}, "format"},
      {{{"url", "http://example.test/"}, {"on", json::array()}}, "on"},
      {{{"url", "http://example.test/"}, {"on", {"issue", "explode"}}}, "on"},
      {{{"url", "http://example.test/"}, {"min_severity", "Severe"}}, "min_severity"},
      {{{"url", "http://example.test/"}, {"min_severity", "warning"}}, "min_severity"},
      {{{"url", "http://example.test/"}, {"categories", "secret_leak"}}, "categories"},
      {{{"url", "http://example.test/"}, {"categories", {"no_such_thing"}}}, "categories"},
  };
  for (const auto& [body, member] : cases) {
    const auto read = read_rule(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().member, member) << body;
    EXPECT_FALSE(read.error().message.empty()) << body;
  }
}

TEST(AlertRules, OnlyTheUrlIsNeededAndTheRestHasItsDefaults) {
  const auto read = read_rule({{"url", "http://hooks.example.test:8080/in?x=1"}});
  ASSERT_TRUE(read);
  auto shown = rule_to_json(*read);
  EXPECT_EQ(shown["format"], "json");
  EXPECT_EQ(shown["on"], json({"issue", "stop", "deny", "budget", "failed"}));
  EXPECT_EQ(shown["min_severity"], "Warning");
  EXPECT_EQ(shown["categories"], json::array());
  // Issues below the severity, or outside the categories, are not wanted.
  EXPECT_FALSE(read->wants_issue(core::Severity::Info, "loop"));
  EXPECT_TRUE(read->wants_issue(core::Severity::Warning, "loop"));
  const auto only = read_rule(
      {{"url", "https://x.test/"}, {"categories", {"secret_leak"}}, {"min_severity", "Critical"}});
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->wants_issue(core::Severity::Critical, "secret_leak"));
  EXPECT_FALSE(only->wants_issue(core::Severity::Critical, "loop"));
  EXPECT_FALSE(only->wants_issue(core::Severity::Error, "secret_leak"));
}

TEST(AlertRules, WebhookUrlsAreTakenApart) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  for (const auto& c : std::vector<Case>{
           {"http://a.test", false, "a.test", "80", "/"},
           {"https://a.test/x/y?z=1#frag", true, "a.test", "443", "/x/y?z=1"},
           {"http://127.0.0.1:9000?q", false, "127.0.0.1", "9000", "/?q"},
           {"http://[::1]:8080/in", false, "::1", "8080", "/in"},
       }) {
    const auto parsed = parse_webhook_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
}

TEST(AlertHub, AReceiverThatFailsTwiceThenSucceedsGetsOneAlertAfterThreeAttempts) {
  Receiver receiver({500, 503, 200});
  auto store = std::make_shared<MemoryAlertStore>();
  store->add_rule(rule(receiver.url()));
  auto hub = AlertHub::create(store, quick());
  hub->set_base_url("http://127.0.0.1:3000");
  hub->raise(leak());
  const auto done = settled(*hub, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DeliveryStatus::Delivered);
  EXPECT_EQ(done[0].attempts, 3u);
  EXPECT_EQ(done[0].http_status, 200u);
  EXPECT_EQ(done[0].last_error, "");
  const auto bodies = receiver.bodies();
  ASSERT_EQ(bodies.size(), 3u) << "the same alert, tried three times";
  EXPECT_EQ(bodies[0], bodies[2]);
  EXPECT_EQ(receiver.targets()[0], "POST /hook HTTP/1.1");
  const auto body = json::parse(bodies[0]);
  EXPECT_EQ(body["session_id"], "s1");
  EXPECT_EQ(body["kind"], "issue");
  EXPECT_EQ(body["task"], "fix <the> build & ship");
  EXPECT_EQ(body["agent_id"], "agent");
  EXPECT_EQ(body["link"], "http://127.0.0.1:3000/#live?id=s1");
  EXPECT_EQ(body["issue"]["category"], "secret_leak");
  EXPECT_TRUE(body["at"].get<std::string>().ends_with("Z"));
}

TEST(AlertHub, ADeadReceiverIsMarkedFailedAfterItsAttempts) {
  auto store = std::make_shared<MemoryAlertStore>();
  store->add_rule(rule(dead_url()));
  auto hub = AlertHub::create(store, quick());
  hub->raise(leak());
  const auto done = settled(*hub, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, DeliveryStatus::Failed);
  EXPECT_EQ(done[0].attempts, 3u);
  EXPECT_TRUE(done[0].last_error.starts_with("connect: ")) << done[0].last_error;
  EXPECT_FALSE(done[0].http_status);
}

TEST(AlertHub, ASlowReceiverTimesOutAndAnErrorStatusIsNotASuccess) {
  Receiver slow({200}, 1500ms);
  Receiver refusing({404});
  auto store = std::make_shared<MemoryAlertStore>();
  store->add_rule(rule(slow.url(), "slow"));
  store->add_rule(rule(refusing.url(), "refusing"));
  auto options = quick();
  options.attempt_timeout = 200ms;
  options.max_attempts = 2;
  auto hub = AlertHub::create(store, options);
  hub->raise(leak());
  const auto done = settled(*hub, 2);
  ASSERT_EQ(done.size(), 2u);
  for (const auto& delivery : done) {
    EXPECT_EQ(delivery.status, DeliveryStatus::Failed) << delivery.rule_id;
    EXPECT_EQ(delivery.attempts, 2u) << delivery.rule_id;
    const auto expected = delivery.rule_id == "slow" ? "read: timed out" : "HTTP status 404";
    EXPECT_EQ(delivery.last_error, expected) << delivery.rule_id;
  }
}

TEST(AlertHub, ABurstOfOneCauseSendsOnceAndOtherCausesAndSessionsStillSend) {
  Receiver receiver({200});
  auto store = std::make_shared<MemoryAlertStore>();
  store->add_rule(rule(receiver.url()));
  auto hub = AlertHub::create(store, quick());
  for (int k = 0; k < 20; ++k) hub->raise(leak());
  auto other_cause = leak();
  other_cause.cause = "issue:loop";
  other_cause.category = "loop";
  hub->raise(other_cause);
  hub->raise(leak("s2"));
  const auto done = settled(*hub, 3);
  EXPECT_EQ(done.size(), 3u);
  EXPECT_EQ(hub->figures().deduplicated, 19u);
  EXPECT_EQ(receiver.bodies().size(), 3u);
}

TEST(AlertHub, RulesChooseWhatTheyHearOf) {
  Receiver receiver({200});
  auto store = std::make_shared<MemoryAlertStore>();
  auto only_budget = rule(receiver.url(), "budget", {AlertKind::Budget});
  store->add_rule(only_budget);
  auto critical_leaks = rule(receiver.url(), "leaks", {AlertKind::Issue});
  critical_leaks.min_severity = core::Severity::Critical;
  critical_leaks.categories = {"secret_leak"};
  store->add_rule(critical_leaks);
  auto hub = AlertHub::create(store, quick());
  auto warning = leak();
  warning.severity = core::Severity::Warning;
  warning.cause = "issue:warning";
  hub->raise(warning);  // below the leak rule's severity, and no budget
  hub->raise(leak());   // the leak rule only
  auto budget = leak();
  budget.kind = AlertKind::Budget;
  budget.cause = "budget";
  hub->raise(budget);  // the budget rule only
  const auto done = settled(*hub, 2);
  ASSERT_EQ(done.size(), 2u);
  std::set<std::pair<std::string, AlertKind>> sent;
  for (const auto& d : done) sent.emplace(d.rule_id, d.kind);
  EXPECT_EQ(sent, (std::set<std::pair<std::string, AlertKind>>{{"leaks", AlertKind::Issue},
                                                               {"budget", AlertKind::Budget}}));
}

TEST(AlertHub, AFullQueueDropsAndCountsInsteadOfGrowing) {
  Receiver slow({200}, 300ms);
  auto store = std::make_shared<MemoryAlertStore>();
  store->add_rule(rule(slow.url()));
  auto options = quick();
  options.max_in_flight = 1;
  options.queue_capacity = 2;
  auto hub = AlertHub::create(store, options);
  for (int k = 0; k < 6; ++k) {
    auto distinct = leak("s" + std::to_string(k));
    hub->raise(distinct);
  }
  // One under way at most, two waiting: at least three of the six were dropped.
  EXPECT_GE(hub->figures().dropped, 3u);
  EXPECT_LE(hub->figures().queued, 2u);
  const auto done = settled(*hub, 6 - hub->figures().dropped);
  EXPECT_EQ(done.size() + hub->figures().dropped, 6u);
}

TEST(AlertHub, SlackBodiesAreOneEscapedMessage) {
  const auto body = AlertHub::slack_body(leak(), "http://127.0.0.1:3000/#live?id=s1");
  ASSERT_EQ(body.size(), 1u);
  const auto text = body["text"].get<std::string>();
  EXPECT_NE(text.find("issue in session s1 (agent agent)"), std::string::npos) << text;
  EXPECT_NE(text.find("Task: fix &lt;the&gt; build &amp; ship"), std::string::npos) << text;
  EXPECT_NE(text.find("http://127.0.0.1:3000/#live?id=s1"), std::string::npos) << text;
  EXPECT_EQ(text.find("<the>"), std::string::npos) << "a session's text read as Slack markup";
}

}  // namespace
}  // namespace brask::server::alerts
