#include "brask/server/ws/handler.h"

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brask/core/records_json.h"
#include "brask/core/uuid.h"
#include "brask/server/cluster/cluster.h"
#include "brask/server/cluster/forward.h"
#include "brask/server/http/deadline.h"
#include "brask/server/http/readers.h"
#include "brask/server/session/external.h"
#include "brask/server/session/live_events.h"

namespace brask::server::ws {
namespace texts {
inline constexpr std::string_view kSubscribeError = "send action:subscribe with session_id";
inline constexpr std::string_view kReasonPause = "WebSocket pause";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http::Frame;
using nlohmann::json;
using Socket = std::shared_ptr<http::WebSocket>;

// How long a pause or resume handed to the session's server may take.
constexpr std::chrono::seconds kHandOverWithin{10};

std::string action_of(const json& message) {
  if (!message.is_object()) return {};
  const auto found = message.find("action");
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

std::string lag_notice(std::uint64_t skipped) {
  return json{{"event", "lagged"}, {"skipped", skipped}}.dump();
}

std::string subscribed_notice(const std::string& id) {
  return json{{"event", "subscribed"}, {"session_id", id}}.dump();
}

std::string pushed_notice(const std::string& id, const core::Intervention& intervention) {
  return json{{"event", "intervention"},
              {"intervention", core::intervention_to_json(intervention)},
              {"session_id", id}}
      .dump();
}

std::string subscribe_error() {
  return json{{"event", "error"}, {"message", texts::kSubscribeError}}.dump();
}

struct Subscribed {
  std::string id;
  session::EventReceiver events;
  // For a session fed with its agent's own events: the interventions sent to it through the API.
  std::optional<session::PushedInterventionReceiver> pushed;
};

// Waits for a valid subscribe request. Nothing when the connection ends first or names a session
// that does not exist (after answering "subscribed", as the protocol has it).
asio::awaitable<std::optional<Subscribed>> await_subscription(const AppState& state,
                                                              const Socket& socket) {
  for (;;) {
    const Frame frame = co_await socket->read();
    if (frame.kind == Frame::Kind::End) co_return std::nullopt;
    if (frame.kind != Frame::Kind::Text) continue;
    const auto message = http::parse_json_text(frame.data);
    if (!message) continue;
    const auto session_id = message->is_object() ? message->find("session_id") : message->end();
    if (action_of(*message) != "subscribe" || !message->is_object() ||
        session_id == message->end() || !session_id->is_string()) {
      auto error = subscribe_error();
      (void)co_await socket->write_text(error);
      continue;
    }
    Subscribed subscribed{session_id->get<std::string>(), {}, std::nullopt};
    bool found_session = false;
    {
      // Subscribed before the answer goes out, so that a client acting on "subscribed" misses
      // nothing broadcast after it.
      auto sessions = co_await state.sessions->lock_shared();
      const auto found = sessions->find(subscribed.id);
      if (found != sessions->end()) {
        found_session = true;
        subscribed.events = found->second.event_sender.subscribe();
        if (found->second.external) subscribed.pushed = found->second.external->pushed.subscribe();
      }
    }
    auto notice = subscribed_notice(subscribed.id);
    (void)co_await socket->write_text(notice);
    if (!found_session) co_return std::nullopt;
    co_return std::move(subscribed);
  }
}

// What goes out next: the session's next event (or lag notice, or its end) or, when the session
// takes pushes, the next intervention sent to it, whichever comes first. The losing receive is
// cancelled and keeps its item for the next call.
using Outgoing = std::variant<session::LiveItem, async::BroadcastItem<core::Intervention>>;

asio::awaitable<Outgoing> next_outgoing(Subscribed& subscribed) {
  if (!subscribed.pushed) {
    auto item = co_await session::next_live_item(subscribed.events);
    co_return Outgoing(std::in_place_index<0>, std::move(item));
  }
  // The variant receive on the left: the operator flattens its alternatives into the race's.
  auto race = subscribed.pushed->recv() || session::next_live_item(subscribed.events);
  auto first = co_await std::move(race);
  if (auto* item = std::get_if<session::LiveItem>(&first))
    co_return Outgoing(std::in_place_index<0>, std::move(*item));
  if (auto* intervention = std::get_if<core::Intervention>(&first))
    co_return Outgoing(std::in_place_index<1>, std::move(*intervention));
  if (auto* lagged = std::get_if<async::Lagged>(&first))
    co_return Outgoing(std::in_place_index<1>, *lagged);
  co_return Outgoing(std::in_place_index<1>, async::Closed{});
}

// Events (and pushed interventions) out until the event channel closes or a write fails; then the
// connection ends.
asio::awaitable<void> forward_events(const Socket& socket, Subscribed& subscribed) {
  for (;;) {
    const auto outgoing = co_await next_outgoing(subscribed);
    if (const auto* pushed = std::get_if<1>(&outgoing)) {
      if (const auto* intervention = std::get_if<core::Intervention>(pushed)) {
        const auto notice = pushed_notice(subscribed.id, *intervention);
        if (!co_await socket->write_text(notice)) break;
      } else if (std::holds_alternative<async::Closed>(*pushed)) {
        subscribed.pushed.reset();  // the session is gone; its events end the connection
      }
      continue;  // pushes missed by a slow subscriber reach the agent in its next events answer
    }
    const auto& item = std::get<0>(outgoing);
    if (item.kind == session::LiveItem::Kind::Closed) break;
    if (item.kind == session::LiveItem::Kind::Lagged) {
      const auto notice = lag_notice(item.skipped);
      (void)co_await socket->write_text(notice);
      continue;
    }
    if (!co_await socket->write_text(item.text)) break;
  }
  socket->abort();
}

// A pause or resume for a session another server drives, sent to that server as the route's
// request with the credential this connection was opened with; false when the session is driven
// here. Dropped, as a full channel drops it, when that server cannot be reached.
asio::awaitable<bool> hand_over(const AppState& state, const std::string& id,
                                const std::string& action, const Socket& socket) {
  auto routing = state.cluster->route(id);  // named: no temporary across the co_await
  const auto route = co_await std::move(routing);
  if (route.where == cluster::Route::Where::Here) co_return false;
  if (route.where == cluster::Route::Where::Unavailable) co_return true;
  http::Request request;
  request.method = "POST";
  request.path = cluster::session_path(id, "/" + action);
  for (const auto& [name, value] : socket->opening_headers()) {
    if (name == "authorization" || name == "cookie") request.headers.emplace(name, value);
  }
  auto forwarding = cluster::forward(route.address, request, state.cluster->id(), kHandOverWithin);
  (void)co_await std::move(forwarding);
  co_return true;
}

// Requests in until the client unsubscribes, sends anything but text, or goes away.
asio::awaitable<void> read_requests(const AppState& state, const std::string& id,
                                    const Socket& socket) {
  for (;;) {
    const Frame frame = co_await socket->read();
    if (frame.kind != Frame::Kind::Text) break;
    const auto message = http::parse_json_text(frame.data);
    if (!message) continue;
    const auto action = action_of(*message);
    if (action == "pause" || action == "resume") {
      // A named value, not a temporary across the co_await (g++ 12 frees those twice).
      core::Intervention intervention = core::intervention::Resume{};
      if (action == "pause") {
        intervention =
            core::intervention::Pause{std::string(texts::kReasonPause), core::Uuid::new_v4()};
      }
      // With other servers, the one that drives the session gives it.
      if (state.cluster) {
        auto handing = hand_over(state, id, action, socket);  // named, as above
        if (co_await std::move(handing)) continue;
      }
      // The outcome is not reported on this protocol: a full or closed channel drops it.
      (void)co_await session::send_intervention(state.sessions, id, intervention);
    } else if (action == "unsubscribe") {
      break;
    }
  }
  socket->abort();
}

}  // namespace

asio::awaitable<void> handle_socket(const AppState& state, Socket socket) {
  // A connection that does not subscribe in time is closed, which ends the wait.
  auto waited = http::within(await_subscription(state, socket),
                             socket->limits().ws_subscribe_timeout, [&socket] { socket->abort(); });
  auto subscription = co_await std::move(waited);
  if (!subscription || !*subscription) {
    socket->abort();
    co_return;
  }
  Subscribed& subscribed = **subscription;
  // Subscribed: events out, requests in, until either side ends (each closes the socket, which
  // ends the other).
  auto both = forward_events(socket, subscribed) || read_requests(state, subscribed.id, socket);
  co_await std::move(both);
}

}  // namespace brask::server::ws
