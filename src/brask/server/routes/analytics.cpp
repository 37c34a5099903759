/*
 * Summarises the session table for the analytics routes. Each handler passes a function to
 * read_sessions, which applies it to the SessionMap and gives back its result. That function takes
 * a snapshot of each session's figures. It then either tallies across sessions (overview,
 * interventions, activity) or builds one entry per session through per_session (tokens, costs,
 * health). Per-session lists follow the map's iteration order.
 */
#include "brask/server/routes/analytics.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "brask/server/routes/session_answer.h"

namespace brask::server::routes::analytics {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::SessionMap;
using session::SessionState;
using session::SessionStatus;

// The average health of no sessions: nothing seen, nothing wrong.
constexpr double kFullHealth = 1.0;
constexpr std::int64_t kSecondsPerHour = 3600;

// completed, running and failed are counted by status. A session with any other status adds to
// total only, so the three need not add up to it.
struct Overview {
  std::size_t total = 0;
  std::size_t completed = 0;
  std::size_t running = 0;
  std::size_t failed = 0;
  std::uint64_t tokens = 0;
  double cost = 0.0;
  double health_sum = 0.0;  // of the scores on the scale of 0 to 1
  std::uint64_t interventions = 0;
};

// One object per session, built by `entry` from the record and its figures, in the store's order.
template <typename Entry>
asio::awaitable<json> per_session(const AppState& state, Entry entry) {
  // Captures entry by reference. That is valid because the awaited read finishes before
  // per_session returns.
  const auto list = [&entry](const SessionMap& sessions) {
    json out = json::array();
    for (const auto& [id, record] : sessions) {
      out.push_back(entry(record, record.figures->snapshot()));
    }
    return out;
  };
  co_return co_await read_sessions(state, list);
}

std::int64_t hour_of(core::Timestamp at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Rounds down to the start of the hour, also before the epoch. For example, 7265 seconds gives
  // 7265 - 65 = 7200, and -10 gives -10 - 3590 = -3600, where a plain secs % 3600 would leave -10.
  return secs - ((secs % kSecondsPerHour) + kSecondsPerHour) % kSecondsPerHour;
}

struct Hour {
  std::uint64_t sessions = 0;
  std::uint64_t tokens = 0;
  double cost = 0.0;
};

struct Activity {
  std::map<std::string, std::uint64_t> issues_by_category;
  std::map<std::string, std::uint64_t, std::less<>> interventions_by_kind;
  std::map<std::int64_t, Hour> hours;
};

}  // namespace

asio::awaitable<Response> overview(const AppState& state, Context&) {
  const auto tally = [](const SessionMap& sessions) {
    Overview out{.total = sessions.size()};
    for (const auto& [id, record] : sessions) {
      if (record.status == SessionStatus::Completed) ++out.completed;
      if (record.status == SessionStatus::Running) ++out.running;
      if (record.status == SessionStatus::Failed) ++out.failed;
      const auto figures = record.figures->snapshot();
      out.tokens += figures.tokens;
      out.cost += figures.cost;
      out.interventions += figures.interventions;
      // Overall health is on a scale of 0 to 100 and is scaled to 0 to 1 here. For example, two
      // sessions at 80 and 60 add up to 1.4, giving an average of 0.7.
      out.health_sum += figures.health(record.agent_type).overall / 100.0;
    }
    return out;
  };
  const auto counts = co_await read_sessions(state, tally);
  const double avg_health =
      counts.total == 0 ? kFullHealth : counts.health_sum / static_cast<double>(counts.total);
  co_return Response::json(json{
      {"total_sessions", counts.total},
      {"completed", counts.completed},
      {"running", counts.running},
      {"failed", counts.failed},
      {"total_tokens", counts.tokens},
      {"total_cost", counts.cost},
      {"avg_health", avg_health},
      {"interventions_total", counts.interventions},
  });
}

asio::awaitable<Response> tokens(const AppState& state, Context&) {
  const auto entry = [](const SessionState& record, const harness::FiguresSnapshot& figures) {
    return json{{"session_id", record.id},
                {"status", session::status_text(record.status)},
                {"tokens", figures.tokens},
                {"input_tokens", figures.input_tokens},
                {"output_tokens", figures.output_tokens},
                {"reports_usage", figures.reports_usage}};
  };
  const auto entries = co_await per_session(state, entry);
  co_return Response::json(json{{"tokens", entries}});
}

asio::awaitable<Response> costs(const AppState& state, Context&) {
  const auto entry = [](const SessionState& record, const harness::FiguresSnapshot& figures) {
    return json{{"session_id", record.id},
                {"status", session::status_text(record.status)},
                {"cost", figures.cost},
                {"reports_usage", figures.reports_usage}};
  };
  const auto entries = co_await per_session(state, entry);
  co_return Response::json(json{{"costs", entries}});
}

asio::awaitable<Response> interventions(const AppState& state, Context&) {
  const auto sum = [](const SessionMap& sessions) {
    std::map<std::string, std::uint64_t, std::less<>> kinds;
    std::uint64_t total = 0;
    for (const auto& [id, record] : sessions) {
      const auto figures = record.figures->snapshot();
      // total adds each session's own intervention count, which is kept separately from its
      // per-kind counts.
      total += figures.interventions;
      for (const auto& [kind, count] : figures.interventions_by_kind) kinds[kind] += count;
    }
    json list = json::array();
    // Kinds from different sessions are merged by name, and the map gives the list sorted by kind.
    for (const auto& [kind, count] : kinds) list.push_back(json{{"kind", kind}, {"count", count}});
    return json{{"interventions", std::move(list)}, {"total", total}};
  };
  auto answer = co_await read_sessions(state, sum);
  co_return Response::json(std::move(answer));
}

asio::awaitable<Response> health(const AppState& state, Context&) {
  const auto entry = [](const SessionState& record, const harness::FiguresSnapshot& figures) {
    const auto score = figures.health(record.agent_type);
    return json{{"session_id", record.id},
                {"overall", score.overall},
                {"trend", core::health_trend_name(score.trend)}};
  };
  const auto list = co_await per_session(state, entry);
  co_return Response::json(json{{"health_trend", list}});
}

asio::awaitable<Response> activity(const AppState& state, Context&) {
  const auto gather = [](const SessionMap& sessions) {
    Activity out;
    const auto& names = core::category_names();
    for (const auto& [id, record] : sessions) {
      const auto figures = record.figures->snapshot();
      // A session counts in the hour it was created. Its tokens and cost land in the hours of
      // usage_by_hour, whose keys share this map and so are read as hour starts in seconds.
      ++out.hours[hour_of(record.created_at)].sessions;
      for (const auto& [hour, usage] : figures.usage_by_hour) {
        out.hours[hour].tokens += usage.tokens;
        out.hours[hour].cost += usage.cost;
      }
      // issues_by_category is indexed in step with category_names, so each snapshot's array needs
      // an entry for every name. Categories with no issues are left out of the answer.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (figures.issues_by_category[i] > 0) {
          out.issues_by_category[std::string(names[i])] += figures.issues_by_category[i];
        }
      }
      for (const auto& [kind, count] : figures.interventions_by_kind) {
        out.interventions_by_kind[kind] += count;
      }
    }
    return out;
  };
  const auto found = co_await read_sessions(state, gather);
  json hours = json::array();
  // The map keeps hours in ascending order, so the list runs from the oldest hour.
  for (const auto& [start, hour] : found.hours) {
    const core::Timestamp at{std::chrono::seconds(start)};
    hours.push_back(json{{"hour", core::format_rfc3339_offset(at)},
                         {"sessions", hour.sessions},
                         {"tokens", hour.tokens},
                         {"cost", hour.cost}});
  }
  co_return Response::json(json{{"issues_by_category", found.issues_by_category},
                                {"interventions_by_kind", found.interventions_by_kind},
                                {"hours", std::move(hours)}});
}

}  // namespace brask::server::routes::analytics
