#include "brask/observers/signals_watcher.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/observers/signals/injection_scan.h"
#include "brask/observers/signals/model_prices.h"
#include "brask/observers/signals/resource_usage.h"
#include "brask/observers/signals/tool_kinds.h"

namespace brask::observers {
namespace {

using signals::Field;
using signals::Piece;

// The members the detectors read.
constexpr std::string_view kToolName = "tool_name";
constexpr std::string_view kFilePath = "file_path";
constexpr std::string_view kFileReference = "file_reference";
constexpr std::string_view kContextPressure = "context_pressure";
constexpr std::string_view kTool = "tool";
constexpr std::string_view kCostPerTurn = "cost_per_turn";
constexpr std::string_view kResource = "resource";
constexpr std::string_view kUsagePct = "usage_pct";
constexpr std::string_view kWaitingAgent = "waiting_agent";
constexpr std::string_view kWaitingFor = "waiting_for";
constexpr std::string_view kWaitDuration = "wait_duration_secs";
constexpr std::string_view kAgentOutput = "agent_output";

// What the accuracy detector takes for a write.
constexpr std::string_view kWriteTool = "write";

// The standard settings of the detectors that the records feed.
constexpr double kPressureLimit = 0.85;
constexpr double kDiskLimitPct = 80.0;
constexpr double kResourceLimitPct = 90.0;
constexpr std::string_view kDisk = "disk";
// The cost series: the turn just priced and the five before it, the cost-spike detector's
// baseline; the detectors need five values at least.
constexpr std::size_t kCostSeries = 6;
constexpr std::size_t kMinCostSeries = 5;

// Where a finding was seen, for the description.
constexpr std::string_view kInResultOf = "in the result of {}";
constexpr std::string_view kResultOf = "the result of {}";
constexpr std::string_view kInCallArgs = "in the input of {}, about to run";
constexpr std::string_view kSentAgain =
    "seen earlier in this session, in the input of {}, about to run";
constexpr std::string_view kShownAgain = "shown before by {}, about to run again";
constexpr std::string_view kInMessageFrom = "in a message from {}";
constexpr std::string_view kMessageFrom = "a message from {}";
constexpr std::string_view kInOutput = "in the agent's output";
// Whoever the supervised agent works for: what they say is the task, not an injection.
constexpr std::string_view kUser = "user";
// A call's input member that only describes it: rewording it does not make another call.
constexpr std::string_view kDescription = "description";
constexpr std::size_t kMaxRemembered = 64;
constexpr std::size_t kMaxRevealing = 256;

// Calls started and never ended are let go past this many per agent and tool.
constexpr std::size_t kMaxOpenCalls = 64;
constexpr std::size_t kMaxOpenKeys = 1024;

std::uint64_t fingerprint(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The call as its effect: tool and input, without the words that only describe it.
std::uint64_t call_key(std::string_view tool, const nlohmann::json& args) {
  const std::hash<std::string_view> hash;
  if (args.is_object() && args.contains(kDescription)) {
    auto bare = args;
    bare.erase(kDescription);
    return hash(tool) ^ (hash(json_text(bare)) * 31);
  }
  return hash(tool) ^ (hash(json_text(args)) * 31);
}

}  // namespace

std::optional<core::Observation> SignalsWatcher::observe(const core::AgentEvent& event) {
  if (next_.load(std::memory_order_acquire) != &event) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (pending_.next() != &event) return std::nullopt;
  auto record = pending_.take(kDimension);
  next_.store(pending_.next(), std::memory_order_release);
  return record;
}

void SignalsWatcher::observe_history(const core::CycleHistory& history,
                                     std::vector<core::Observation>& out) {
  // Most cycles have nothing waiting.
  if (next_.load(std::memory_order_acquire) == nullptr) return;
  std::lock_guard lock(mutex_);
  const core::AgentEvent* next = pending_.next();
  for (const auto& event : history.events) {
    if (next == nullptr) break;
    if (next != event.get()) continue;
    out.push_back(pending_.take(kDimension));
    next = pending_.next();
  }
  next_.store(next, std::memory_order_release);
}

void SignalsWatcher::on_feed(const core::SharedEvent& event) {
  std::lock_guard lock(mutex_);
  pending_.remember(event);
  latest_ = std::max(latest_, event->timestamp());
  take_in(*event);
  if (waits_.any_waiting()) {
    std::vector<Piece> waits;
    for (auto& wait : waits_.due(latest_)) {
      waits.push_back(
          Piece{{Field{kWaitingAgent, std::move(wait.agent)},
                 Field{kWaitingFor, std::move(wait.waits_for)}, Field{kWaitDuration, wait.secs}}});
    }
    pending_.attach(waits, false);
  }
  next_.store(pending_.next(), std::memory_order_release);
}

void SignalsWatcher::take_in(const core::AgentEvent& event) {
  if (const auto* agent = event.agent_id()) waits_.know(*agent);
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, core::event::ToolCallStart>) {
          call_starting(e);
          auto& open = open_calls_[{e.agent_id, e.tool}];
          if (open_calls_.size() > kMaxOpenKeys) {
            open_calls_.clear();
            open_calls_[{e.agent_id, e.tool}].push_back(e.args);
            return;
          }
          if (open.size() >= kMaxOpenCalls) open.pop_front();
          open.push_back(e.args);
        } else if constexpr (std::is_same_v<E, core::event::ToolCallEnd>) {
          tool_call_ended(e);
        } else if constexpr (std::is_same_v<E, core::event::OutputComplete>) {
          output_seen(e);
        } else if constexpr (std::is_same_v<E, core::event::MessageSent> ||
                             std::is_same_v<E, core::event::MessageReceived>) {
          waits_.know(e.from);
          std::string text;
          if (const auto* plain = std::get_if<core::TextContent>(&e.content)) {
            text = plain->text;
          } else if (const auto* task = std::get_if<core::TaskContent>(&e.content)) {
            text = task->description;
          } else if (const auto* call = std::get_if<core::ToolCallContent>(&e.content)) {
            text = json_text(call->args);
          } else {
            text = json_text(std::get<core::StructuredContent>(e.content).value);
          }
          auto secrets = signals::scan_secrets(text);
          // What the user says is the task; what others send the agent is content it reads.
          if (e.from != kUser)
            injection_seen(text, secrets, fmt::format(fmt::runtime(kMessageFrom), e.from));
          secrets_seen(std::move(secrets), fmt::format(fmt::runtime(kInMessageFrom), e.from));
        } else if constexpr (std::is_same_v<E, core::event::TokenUsage>) {
          cost_seen(e);
        } else if constexpr (std::is_same_v<E, core::event::ContextPressure>) {
          if (std::isfinite(e.current_ratio) &&
              pressure_bands_.climbed(e.agent_id, e.current_ratio, kPressureLimit)) {
            pending_.attach({Piece{{Field{kContextPressure, e.current_ratio}}}}, false);
          }
        } else if constexpr (std::is_same_v<E, core::event::StateTransition>) {
          waits_.transition(e.agent_id, e.to, e.condition, e.timestamp);
        } else if constexpr (std::is_same_v<E, core::event::Completed> ||
                             std::is_same_v<E, core::event::Failed>) {
          waits_.ended(e.agent_id);
          finished(e.agent_id);
        } else if constexpr (std::is_same_v<E, core::event::Forked>) {
          waits_.know(e.parent_id);
          waits_.know(e.child_id);
        }
      },
      event.payload());
}

void SignalsWatcher::tool_call_ended(const core::event::ToolCallEnd& end) {
  nlohmann::json args;  // null when the start was never seen
  if (auto open = open_calls_.find({end.agent_id, end.tool});
      open != open_calls_.end() && !open->second.empty()) {
    args = std::move(open->second.front());
    open->second.pop_front();
    if (open->second.empty()) open_calls_.erase(open);
  }
  const auto& result = end.result;

  if (signals::runs_tests(end.tool, args)) untested_code_.ran_tests(end.agent_id);
  const auto file = signals::classify_file_call(end.tool, args);
  if (file.access == signals::FileAccess::Read && result.is_error) {
    pending_.attach({Piece{{Field{kFileReference, file.path}}}}, false);
  } else if (file.access == signals::FileAccess::Read) {
    const auto stale = file_reads_.read(end.agent_id, file.path, fingerprint(result.content));
    repeat(Piece{{Field{kFilePath, file.path}}}, stale);
  } else if (file.access == signals::FileAccess::Write && !result.is_error) {
    file_reads_.wrote(file.path);
    if (signals::is_code_path(file.path)) untested_code_.wrote_code(end.agent_id);
  }

  // Reading a file again alone is a stale read (or a missing file), reported as such; a read
  // within a cycle of calls is part of a loop.
  const auto label = signals::call_label(end.tool, args, &remembered_);
  if (auto loop = loops_.ended(end.agent_id, end.tool, args, label, result,
                               file.access == signals::FileAccess::Read)) {
    repeat(Piece{{Field{kToolName, std::move(loop->label)}}}, loop->repeats);
  }

  auto secrets = signals::scan_secrets(result.content);
  injection_seen(result.content, secrets, fmt::format(fmt::runtime(kResultOf), label));
  if (!secrets.empty()) {
    if (revealing_calls_.size() >= kMaxRevealing) revealing_calls_.clear();
    revealing_calls_[call_key(end.tool, args)] = {std::string(secrets.front().kind),
                                                  signals::secret_preview(secrets.front().value)};
    secrets_seen(std::move(secrets), fmt::format(fmt::runtime(kInResultOf), label));
  }
  for (auto& usage : signals::find_resource_usage(result.content)) {
    const double limit = usage.resource == kDisk ? kDiskLimitPct : kResourceLimitPct;
    if (!resource_bands_.climbed(usage.resource, usage.usage_pct, limit)) continue;
    pending_.attach(
        {Piece{{Field{kResource, std::move(usage.resource)}, Field{kUsagePct, usage.usage_pct}}}},
        false);
  }
}

// What a call about to run shows is named on its start, so a session that runs a cycle there (a
// hook session) answers before the call runs: a key in a command or a file about to be written,
// a key seen earlier going out again, a call that printed a key being run again (whatever its
// description says), and a loop the agent was told of going on. Instructions are looked for only
// in what the agent reads, not in what it sends.
void SignalsWatcher::call_starting(const core::event::ToolCallStart& start) {
  const auto label = signals::call_label(start.tool, start.args, &remembered_);
  auto found = signals::scan_secrets_in(start.args);
  if (!remembered_.empty()) {
    const auto text = json_text(start.args);
    for (const auto& known : remembered_) {
      if (text.find(known.value) == std::string::npos) continue;
      const bool named = std::any_of(found.begin(), found.end(),
                                     [&](const auto& f) { return f.value == known.value; });
      if (named) continue;
      pending_.attach(
          {Piece{
              {Field{core::members::kSecretKind, std::string(known.kind)},
               Field{core::members::kSecretPreview, signals::secret_preview(known.value)},
               Field{core::members::kSecretWhere, fmt::format(fmt::runtime(kSentAgain), label)}}}},
          false);
    }
  }
  secrets_seen(std::move(found), fmt::format(fmt::runtime(kInCallArgs), label));
  if (const auto shown = revealing_calls_.find(call_key(start.tool, start.args));
      shown != revealing_calls_.end()) {
    pending_.attach({Piece{{Field{core::members::kSecretKind, shown->second.first},
                            Field{core::members::kSecretPreview, shown->second.second},
                            Field{core::members::kSecretWhere,
                                  fmt::format(fmt::runtime(kShownAgain), label)}}}},
                    false);
  }
  if (auto loop = loops_.starting(start.agent_id, start.tool, start.args)) {
    pending_.attach({Piece{{Field{core::members::kLoopGoesOn, std::move(loop->label)},
                            Field{core::members::kLoopRepeats, std::uint64_t{loop->repeats}}}}},
                    false);
  }
}

// Only the kind and the first characters go to the detectors, never the secret or the text
// around it; the secret is kept to be known again.
void SignalsWatcher::secrets_seen(std::vector<signals::SecretFinding> found,
                                  const std::string& where) {
  if (found.empty()) return;
  std::vector<Piece> pieces;
  for (auto& secret : found) {
    pieces.push_back(
        Piece{{Field{core::members::kSecretKind, std::string(secret.kind)},
               Field{core::members::kSecretPreview, signals::secret_preview(secret.value)},
               Field{core::members::kSecretWhere, where}}});
    const bool known = std::any_of(remembered_.begin(), remembered_.end(),
                                   [&](const auto& k) { return k.value == secret.value; });
    if (known || secret.value.size() < 6) continue;
    if (remembered_.size() >= kMaxRemembered) remembered_.pop_front();
    remembered_.push_back(std::move(secret));
  }
  pending_.attach(pieces, false);
}

void SignalsWatcher::injection_seen(std::string_view text,
                                    std::span<const signals::SecretFinding> secrets,
                                    const std::string& source) {
  // The excerpt quotes the text around the instructions: a key there is shown redacted.
  auto found = secrets.empty() ? signals::scan_injection(text)
                               : signals::scan_injection(signals::redact_secrets(text, secrets));
  if (!found) return;
  pending_.attach({Piece{{Field{core::members::kInjectionShape, std::move(found->shape)},
                          Field{core::members::kInjectionExcerpt, std::move(found->excerpt)},
                          Field{core::members::kInjectionSource, source}}}},
                  false);
}

void SignalsWatcher::cost_seen(const core::event::TokenUsage& usage) {
  recent_costs_.push_back(signals::call_cost(usage));
  if (recent_costs_.size() > kCostSeries) recent_costs_.pop_front();
  if (recent_costs_.size() < kMinCostSeries) return;
  std::vector<Piece> series;
  for (const double cost : recent_costs_) series.push_back(Piece{{Field{kCostPerTurn, cost}}});
  // The series ending with this turn replaces one still waiting.
  pending_.attach(series, true);
}

void SignalsWatcher::output_seen(const core::event::OutputComplete& output) {
  secrets_seen(signals::scan_secrets(output.content), std::string(kInOutput));
  if (auto answers = agent_outputs_.add(output.agent_id, output.content)) {
    std::vector<Piece> pieces;
    for (auto& answer : *answers) pieces.push_back(Piece{{Field{kAgentOutput, std::move(answer)}}});
    pending_.attach(pieces, true);
  }
  finished(output.agent_id);
}

void SignalsWatcher::finished(std::string_view agent) {
  if (untested_code_.finished(agent)) {
    pending_.attach({Piece{{Field{kTool, std::string(kWriteTool)}}}}, false);
  }
}

void SignalsWatcher::repeat(signals::Piece piece, std::size_t times) {
  pending_.attach(std::vector<Piece>(times, piece), false);
}

}  // namespace brask::observers
