#include "brask/server/routes/analytics.h"

#include <cstdint>
#include <optional>

#include "brask/server/routes/session_answer.h"

namespace brask::server::routes::analytics {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using session::SessionMap;
using session::SessionState;
using session::SessionStatus;

// Until tokens and cost are accounted per session, every session reports these.
constexpr std::uint64_t kNoTokens = 0;
constexpr double kNoCost = 0.0;
constexpr double kFullHealth = 1.0;

struct StatusCounts {
  std::size_t total = 0;
  std::size_t completed = 0;
  std::size_t running = 0;
};

// One object per session, built by `entry`, in the store's order.
template <typename Entry>
asio::awaitable<json> per_session(const AppState& state, Entry entry) {
  const auto list = [&entry](const SessionMap& sessions) {
    json out = json::array();
    for (const auto& [id, record] : sessions) {
      if (auto item = entry(record)) out.push_back(std::move(*item));
    }
    return out;
  };
  co_return co_await read_sessions(state, list);
}

// {list: [{"session_id", "status", figure: none}, ...]} for a figure not accounted per session yet.
template <typename Figure>
asio::awaitable<Response> unaccounted_figure(const AppState& state, const char* list,
                                             const char* figure, Figure none) {
  const auto entry = [figure, none](const SessionState& record) -> std::optional<json> {
    return json{
        {"session_id", record.id}, {"status", session::status_text(record.status)}, {figure, none}};
  };
  const auto entries = co_await per_session(state, entry);
  co_return Response::json(json{{list, entries}});
}

}  // namespace

asio::awaitable<Response> overview(const AppState& state, Context&) {
  const auto tally = [](const SessionMap& sessions) {
    StatusCounts counts{.total = sessions.size()};
    for (const auto& [id, record] : sessions) {
      if (record.status == SessionStatus::Completed) ++counts.completed;
      if (record.status == SessionStatus::Running) ++counts.running;
    }
    return counts;
  };
  const auto counts = co_await read_sessions(state, tally);
  co_return Response::json(json{
      {"total_sessions", counts.total},
      {"completed", counts.completed},
      {"running", counts.running},
      {"total_tokens", kNoTokens},
      {"total_cost", kNoCost},
      {"avg_health", kFullHealth},
      {"interventions_total", 0},
  });
}

asio::awaitable<Response> tokens(const AppState& state, Context&) {
  co_return co_await unaccounted_figure(state, "tokens", "tokens", kNoTokens);
}

asio::awaitable<Response> costs(const AppState& state, Context&) {
  co_return co_await unaccounted_figure(state, "costs", "cost", kNoCost);
}

asio::awaitable<Response> interventions(const AppState& state, Context&) {
  const auto sum = [](const SessionMap& sessions) {
    std::uint64_t total = 0;
    for (const auto& [id, record] : sessions) {
      if (record.result) total += record.result->intervention_count;
    }
    return total;
  };
  const auto total = co_await read_sessions(state, sum);
  co_return Response::json(json{{"interventions", json::array()}, {"total", total}});
}

asio::awaitable<Response> health(const AppState& state, Context&) {
  const auto entry = [](const SessionState& record) -> std::optional<json> {
    if (!record.health_score) return std::nullopt;
    return json{{"session_id", record.id},
                {"overall", record.health_score->overall},
                {"trend", core::health_trend_name(record.health_score->trend)}};
  };
  const auto list = co_await per_session(state, entry);
  co_return Response::json(json{{"health_trend", list}});
}

}  // namespace brask::server::routes::analytics
