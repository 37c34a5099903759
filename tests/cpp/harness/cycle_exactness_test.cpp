// Watchers take a cycle's whole history in one pass (`observe_history`), with what they worked
// out from each event on arrival. Whatever a cycle finds must be exactly what showing every
// watcher the history one event at a time gives: the same observations (values, order, count),
// the same issues, the same interventions and the same audit records, cycle after cycle, also
// once the history has dropped its oldest events.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brask/agent/mock_agent.h"
#include "brask/core/event_json.h"
#include "brask/core/records_json.h"
#include "brask/harness/blocking.h"
#include "brask/harness/cycle_points.h"
#include "brask/harness/external_session.h"
#include "brask/harness/factory.h"
#include "brask/harness/presets.h"
#include "brask/harness/runtime.h"

namespace brask::harness {
namespace {

namespace fs = std::filesystem;

const fs::path kScenarios = BRASK_SCENARIOS;

// Shows the watcher it wraps one event at a time (the default `observe_history`), and hands it
// every event on arrival as the pipeline would.
class OneEventAtATime final : public core::Observer, public core::FeedListener {
 public:
  explicit OneEventAtATime(core::ObserverPtr inner)
      : inner_(std::move(inner)),
        listener_(std::dynamic_pointer_cast<core::FeedListener>(inner_)) {}
  std::string_view name() const override { return inner_->name(); }
  std::string_view dimension() const override { return inner_->dimension(); }
  std::optional<core::Observation> observe(const core::AgentEvent& event) override {
    return inner_->observe(event);
  }
  void on_feed(const core::SharedEvent& event) override {
    if (listener_) listener_->on_feed(event);
  }

 private:
  core::ObserverPtr inner_;
  std::shared_ptr<core::FeedListener> listener_;
};

// Keeps what a store would write, without the parts that differ from run to run (ids, times).
class AuditLog final : public core::AuditStore {
 public:
  core::Result<void> record(const core::AuditEvent& event) override {
    lines.push_back(fmt::format("{} {} {} {}", static_cast<int>(event.kind), event.source,
                                event.sequence, event.data.dump()));
    return {};
  }
  std::vector<std::string> lines;
};

// A session's pipeline twice over: as built, and with every watcher shown one event at a time.
struct Twins {
  std::shared_ptr<AuditLog> fast_log = std::make_shared<AuditLog>();
  std::shared_ptr<AuditLog> reference_log = std::make_shared<AuditLog>();
  Pipeline fast;
  Pipeline reference;
};

Twins twins(Preset preset, const fs::path& root, bool audited) {
  auto fast = std::make_shared<PluginRegistry>(build_external_registry(preset, true, root));
  auto reference = std::make_shared<PluginRegistry>(build_external_registry(preset, true, root));
  // A plugin registered again under its name keeps its place, so both list the watchers in the
  // same order.
  for (auto observer : std::vector(reference->observers())) {
    reference->register_observer(std::make_shared<OneEventAtATime>(std::move(observer)));
  }
  std::vector<std::string_view> fast_names;
  std::vector<std::string_view> reference_names;
  for (const auto& observer : fast->observers()) fast_names.push_back(observer->name());
  for (const auto& observer : reference->observers()) reference_names.push_back(observer->name());
  EXPECT_EQ(fast_names, reference_names);

  Twins made{.fast = Pipeline(fast, false), .reference = Pipeline(reference, false)};
  if (audited) {
    made.fast = std::move(made.fast).with_audit_store(made.fast_log);
    made.reference = std::move(made.reference).with_audit_store(made.reference_log);
  }
  return made;
}

// Whether two records would be written as the same JSON text, member by member: the same keys,
// whatever the order they were set in, and the same values, where a count (3) differs from a
// number (3.0) and 0.0 from -0.0. Turning every record of every cycle into text to compare it
// would take most of these tests' time.
bool same_value(core::Observation::Kind kind, const core::Observation::Member& a,
                const core::Observation& a_record, const core::Observation::Member& b,
                const core::Observation& b_record) {
  using Kind = core::Observation::Kind;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.flag == b.flag;
    case Kind::Unsigned:
      return a.count == b.count;
    case Kind::Signed:
      return a.integer == b.integer;
    case Kind::Float:
      return (std::isnan(a.number) && std::isnan(b.number)) ||
             (a.number == b.number && std::signbit(a.number) == std::signbit(b.number));
    case Kind::ViewedText:
    case Kind::OwnedText:
      return a_record.get_string(a.key()) == b_record.get_string(b.key());
    case Kind::TextList:
      return *a_record.get_string_list(a.key()) == *b_record.get_string_list(b.key());
    case Kind::OtherJson:
      return a_record.to_json()[std::string(a.key())].dump() ==
             b_record.to_json()[std::string(b.key())].dump();
  }
  return false;
}

// Texts of either kind, and integers of either sign, are written alike.
core::Observation::Kind written_kind(const core::Observation::Member& member) {
  using Kind = core::Observation::Kind;
  if (member.kind == Kind::ViewedText) return Kind::OwnedText;
  if (member.kind == Kind::Signed && member.integer >= 0) return Kind::Unsigned;
  return member.kind;
}

bool same_record(const core::Observation& a, const core::Observation& b) {
  if (!a.is_object() || !b.is_object()) return a.to_json().dump() == b.to_json().dump();
  if (a.members().size() != b.members().size()) return false;
  for (const auto& member : a.members()) {
    const auto* other = b.find(member.key());
    if (other == nullptr) return false;
    const auto kind = written_kind(member);
    if (kind != written_kind(*other)) return false;
    if (kind == core::Observation::Kind::Unsigned) {
      // A non-negative signed integer is written as the count it equals.
      const auto value = [](const core::Observation::Member& m) {
        return m.kind == core::Observation::Kind::Signed ? static_cast<std::uint64_t>(m.integer)
                                                         : m.count;
      };
      if (value(member) != value(*other)) return false;
      continue;
    }
    if (!same_value(kind, member, a, *other, b)) return false;
  }
  return true;
}

std::string text_of(const core::DetectedIssue& issue) {
  auto copy = issue;
  copy.id = core::Uuid{};  // fresh in every cycle
  return core::issue_to_json(copy).dump();
}

// The comparison above decides every test below, so it must tell apart what the text form does.
TEST(CycleExactness, RecordsCompareAsTheirJsonText) {
  using core::Observation;
  const auto base = [] { return Observation("d").set_count("n", 3).set_text("t", "x"); };
  struct Case {
    const char* what;
    Observation other;
    bool same;
  };
  const Case cases[] = {
      {"the same members set in another order",
       Observation("d").set_text("t", "x").set_count("n", 3), true},
      {"a viewed text for an owned one", Observation("d").set_count("n", 3).set_text_view("t", "x"),
       true},
      {"a signed integer for the count it equals",
       Observation("d").set("n", std::int64_t{3}).set_text("t", "x"), true},
      {"a number for a count", Observation("d").set_number("n", 3.0).set_text("t", "x"), false},
      {"another count", Observation("d").set_count("n", 4).set_text("t", "x"), false},
      {"another text", Observation("d").set_count("n", 3).set_text("t", "y"), false},
      {"a member more", base().set("extra", nullptr), false},
      {"a member less", Observation("d").set_count("n", 3), false},
      {"another dimension", Observation("e").set_count("n", 3).set_text("t", "x"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_record(base(), c.other), c.same) << c.what;
    EXPECT_EQ(same_record(c.other, base()), c.same) << c.what;
    EXPECT_EQ(base().to_json().dump() == c.other.to_json().dump(), c.same) << c.what;
  }
  EXPECT_FALSE(
      same_record(Observation("d").set_number("z", 0.0), Observation("d").set_number("z", -0.0)));
  EXPECT_TRUE(same_record(Observation("d").set_texts("l", {"a", "b"}),
                          Observation("d").set_texts("l", {"a", "b"})));
  EXPECT_FALSE(same_record(Observation("d").set_texts("l", {"a", "b"}),
                           Observation("d").set_texts("l", {"b", "a"})));
  EXPECT_FALSE(same_record(Observation("d").set("j", nlohmann::json{{"a", 1}}),
                           Observation("d").set("j", nlohmann::json{{"a", 1.0}})));
}

// Counts the records compared, so that a run that compared nothing cannot pass.
struct Tally {
  std::size_t cycles = 0;
  std::size_t observations = 0;
  std::size_t issues = 0;
  std::size_t interventions = 0;
};

// Pause and rollback draw a fresh checkpoint id each time: blanked, so that the rest compares.
core::Intervention without_checkpoint(core::Intervention intervention) {
  if (auto* pause = std::get_if<core::intervention::Pause>(&intervention))
    pause->checkpoint_id = {};
  if (auto* back = std::get_if<core::intervention::Rollback>(&intervention))
    back->checkpoint_id = {};
  return intervention;
}
std::vector<core::Intervention> without_checkpoints(std::vector<core::Intervention> chosen) {
  for (auto& intervention : chosen) intervention = without_checkpoint(std::move(intervention));
  return chosen;
}
std::vector<core::StrategyResult> without_checkpoints(std::vector<core::StrategyResult> results) {
  for (auto& result : results)
    result.intervention = without_checkpoint(std::move(result.intervention));
  return results;
}

// Audit lines with the ids that each run draws afresh (checkpoints, cycles) blanked.
std::vector<std::string> without_uuids(std::vector<std::string> lines) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (auto& line : lines) line = std::regex_replace(line, uuid, "<uuid>");
  return lines;
}

// The cycle both pipelines just ran, compared record by record. False at the first difference.
bool same_cycle(const Twins& twins, const std::vector<core::Intervention>& fast_chosen,
                const std::vector<core::Intervention>& reference_chosen, Tally& tally) {
  const auto& fast = *twins.fast.last_cycle();
  const auto& reference = *twins.reference.last_cycle();
  const auto cycle = twins.fast.cycles().size();
  EXPECT_EQ(fast.observations.size(), reference.observations.size()) << "cycle " << cycle;
  if (fast.observations.size() != reference.observations.size()) return false;
  for (std::size_t i = 0; i < fast.observations.size(); ++i) {
    if (!same_record(fast.observations[i], reference.observations[i])) {
      // The text form shows the difference (and tells counts from numbers, which equality of
      // JSON values does not).
      EXPECT_EQ(fast.observations[i].to_json().dump(), reference.observations[i].to_json().dump())
          << "cycle " << cycle << ", observation " << i;
      ADD_FAILURE() << "cycle " << cycle << ", observation " << i << " differs";
      return false;
    }
    EXPECT_EQ(fast.observations[i].key_summary(), reference.observations[i].key_summary());
  }
  EXPECT_EQ(fast.issues.size(), reference.issues.size()) << "cycle " << cycle;
  if (fast.issues.size() != reference.issues.size()) return false;
  for (std::size_t i = 0; i < fast.issues.size(); ++i) {
    EXPECT_EQ(text_of(fast.issues[i]), text_of(reference.issues[i])) << "cycle " << cycle;
  }
  EXPECT_EQ(without_checkpoints(fast.strategy_results),
            without_checkpoints(reference.strategy_results))
      << "cycle " << cycle;
  EXPECT_EQ(fast.intervention.has_value(), reference.intervention.has_value());
  if (fast.intervention && reference.intervention) {
    EXPECT_EQ(without_checkpoint(*fast.intervention), without_checkpoint(*reference.intervention))
        << "cycle " << cycle;
  }
  EXPECT_EQ(without_checkpoints(fast_chosen), without_checkpoints(reference_chosen))
      << "cycle " << cycle;
  ++tally.cycles;
  tally.observations += fast.observations.size();
  tally.issues += fast.issues.size();
  tally.interventions += fast_chosen.size();
  return !::testing::Test::HasFailure();
}

// Feeds both pipelines the same events, running cycles where a session would, and compares
// every cycle; a final cycle follows the last event.
Tally run_both(Twins& twins, const std::vector<core::AgentEvent>& events,
               const std::string& agent_id) {
  Tally tally;
  CyclePoints points;
  const auto cycle = [&] {
    const auto fast_chosen = twins.fast.cycle(agent_id);
    const auto reference_chosen = twins.reference.cycle(agent_id);
    return same_cycle(twins, fast_chosen, reference_chosen, tally);
  };
  for (const auto& event : events) {
    const auto shared = std::make_shared<const core::AgentEvent>(event);
    twins.fast.feed(shared);
    twins.reference.feed(shared);
    if (points.count(event.kind()) && !cycle()) return tally;
  }
  cycle();
  EXPECT_EQ(without_uuids(twins.fast_log->lines), without_uuids(twins.reference_log->lines));
  return tally;
}

struct Trace {
  std::string name;
  nlohmann::json header;
  std::vector<core::AgentEvent> events;
};

std::vector<Trace> scenario_traces() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(kScenarios)) {
    if (entry.path().extension() == ".jsonl") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Trace> traces;
  for (const auto& path : paths) {
    std::ifstream file(path);
    std::string line;
    Trace trace{path.stem().string(), {}, {}};
    std::getline(file, line);
    trace.header = nlohmann::json::parse(line);
    core::EventReadOptions options;
    options.default_agent_id = trace.header.value("agent_id", "agent");
    while (std::getline(file, line)) {
      if (line.empty()) continue;
      auto event = core::event_from_json(nlohmann::json::parse(line), options);
      EXPECT_TRUE(event.has_value()) << trace.name;
      if (event) trace.events.push_back(std::move(*event));
    }
    traces.push_back(std::move(trace));
  }
  return traces;
}

// The presets below between them hold all twelve watchers.
constexpr Preset kPresets[] = {Preset::Solo, Preset::CrewAi, Preset::AutoGen, Preset::Haystack,
                               Preset::SemanticKernel};

TEST(CycleExactness, EveryScenarioTraceUnderSeveralPresetsAudited) {
  const auto traces = scenario_traces();
  ASSERT_GE(traces.size(), 10u);
  Tally total;
  for (const auto preset : kPresets) {
    for (const auto& trace : traces) {
      SCOPED_TRACE(fmt::format("{} under {}", trace.name, preset_name(preset)));
      auto pair = twins(preset, kScenarios / trace.header.value("root", "."), true);
      const auto tally = run_both(pair, trace.events, trace.header.value("agent_id", "agent"));
      if (HasFailure()) return;
      total.cycles += tally.cycles;
      total.observations += tally.observations;
      total.issues += tally.issues;
      total.interventions += tally.interventions;
    }
  }
  // The corpus has misbehaving traces: cycles with issues and interventions were compared.
  EXPECT_GT(total.observations, 0u);
  EXPECT_GT(total.issues, 0u);
  EXPECT_GT(total.interventions, 0u);
}

// Every trace one after the other, twice: well past a full history, with every kind of finding.
TEST(CycleExactness, TheWholeCorpusTwiceOverAFullHistory) {
  std::vector<core::AgentEvent> events;
  for (int round = 0; round < 2; ++round) {
    for (auto& trace : scenario_traces()) {
      events.insert(events.end(), trace.events.begin(), trace.events.end());
    }
  }
  ASSERT_GT(events.size(), 2 * EventBus::kMaxHistory);
  for (const auto preset : kPresets) {
    SCOPED_TRACE(std::string(preset_name(preset)));
    auto pair = twins(preset, kScenarios / "workspace", false);
    const auto tally = run_both(pair, events, "agent");
    if (HasFailure()) return;
    EXPECT_EQ(pair.fast.event_bus().history().size(), EventBus::kMaxHistory);
    EXPECT_GT(tally.issues, 0u);
  }
}

// What the built-in agent sends, recorded from a real run and played to both pipelines.
class Recorder final : public EventObserver {
 public:
  void on_event(const core::SharedEvent& event) override { events.push_back(*event); }
  std::vector<core::AgentEvent> events;
};

TEST(CycleExactness, AMockAgentRunPastAFullHistory) {
  auto recorder = std::make_shared<Recorder>();
  auto agent = std::make_shared<agent::MockAgent>("mock-agent", 300);
  const auto run = run_blocking(Runtime(build_registry_from_preset(Preset::Solo), {})
                                    .with_subscriber(recorder)
                                    .run("write a parser", agent));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_GT(recorder->events.size(), 2 * EventBus::kMaxHistory);
  for (const auto preset : {Preset::Solo, Preset::LangGraph, Preset::CrewAi}) {
    SCOPED_TRACE(std::string(preset_name(preset)));
    auto pair = twins(preset, kScenarios, false);
    const auto tally = run_both(pair, recorder->events, "mock-agent");
    if (HasFailure()) return;
    EXPECT_GT(tally.cycles, 300u);
    EXPECT_GT(tally.observations, 0u);
    EXPECT_EQ(pair.fast.event_bus().history().size(), EventBus::kMaxHistory);
  }
}

}  // namespace
}  // namespace brask::harness
