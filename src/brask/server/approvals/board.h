#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brask/async/watch.h"
#include "brask/core/time.h"

// Tool calls held for a person: a call waits (asynchronously, no thread held) until someone
// approves or denies it from the dashboard, or until the time given to decide runs out. One board
// per server; every hold, answer and listing takes its mutex for the copy or change only.
namespace brask::server::approvals {

// Held at once, across all sessions; a call beyond is not held (the person is asked elsewhere).
inline constexpr std::size_t kMaxPending = 1'000;
// Ids of settled approvals remembered, so that a late answer is told it came too late.
inline constexpr std::size_t kRememberedSettled = 10'000;
// The longest time a call may be held.
inline constexpr std::chrono::seconds kMostTimeout{3'600};

struct Settings {
  // Glob patterns on "Tool:argument" (patterns.h) whose calls are held though nothing else would.
  std::vector<std::string> patterns;
  // How long a held call waits for an answer; zero holds nothing.
  std::chrono::milliseconds timeout{0};
};

// How a held call ended.
enum class Verdict : std::uint8_t {
  Approved,  // from the dashboard
  Denied,    // from the dashboard
  TimedOut,  // nobody answered in time
  Shutdown,  // the server is stopping
  Dropped,   // its session was deleted
};

// Who settled it, as decisions record it: "dashboard", "timeout", "shutdown", "deleted".
std::string_view decided_by(Verdict verdict);

struct Outcome {
  Verdict verdict = Verdict::TimedOut;
  std::string reason;  // the person's, when given
};

// One held call, as the page shows it.
struct Approval {
  std::string id;
  std::string session_id;
  std::string tool_name;
  std::string arguments;  // the call's input as JSON text, indented
  std::string subject;    // "Tool:argument", what patterns match
  std::string reason;     // why it is held
  core::Timestamp created;
  core::Timestamp deadline;
};

enum class HoldRefusal : std::uint8_t {
  Off,     // the board holds nothing (timeout zero)
  Full,    // kMaxPending calls wait already
  Closed,  // the server is stopping
};

enum class AnswerRefusal : std::uint8_t {
  Unknown,  // no approval has this id
  Settled,  // it was answered, timed out or dropped already
};

class ApprovalBoard {
 public:
  class Ticket;

  explicit ApprovalBoard(Settings settings = {});

  const Settings& settings() const { return settings_; }
  bool holds() const { return settings_.timeout.count() > 0; }

  // Puts a call on the board (its id, created time and deadline are filled in here).
  [[nodiscard]] std::expected<std::shared_ptr<Ticket>, HoldRefusal> hold(Approval approval);

  // Waits until the call is settled: answered, timed out, dropped, or the server stops. Leaves
  // the board either way.
  [[nodiscard]] boost::asio::awaitable<Outcome> wait(std::shared_ptr<Ticket> ticket);

  // A person's answer to approval `id`; the approval it settled.
  [[nodiscard]] std::expected<Approval, AnswerRefusal> answer(std::string_view id, bool approve,
                                                              std::string reason);

  // What waits, oldest first; only session `session_id`'s when given.
  std::vector<Approval> pending(std::optional<std::string_view> session_id = {}) const;

  // A deleted session's calls stop waiting.
  void drop_session(std::string_view session_id);

  // Stopping: every waiting call is released and nothing more is held.
  void close();

  // Calls still inside `wait` (released ones included until they have left it).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  // Settles `id` once; false when it was settled already.
  bool settle(const std::string& id, Outcome outcome);

  Settings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Ticket>> pending_;
  std::deque<std::string> settled_order_;
  std::unordered_map<std::string, Verdict> settled_;
  bool closed_ = false;
  std::atomic<std::size_t> waiting_{0};
};

class ApprovalBoard::Ticket {
 public:
  explicit Ticket(Approval approval) : approval(std::move(approval)) {}
  const Approval approval;
  async::Watch<std::optional<Outcome>> outcome;
};

}  // namespace brask::server::approvals
