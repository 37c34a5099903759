#include "brask/server/ws/handler.h"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "brask/core/uuid.h"
#include "brask/server/http/deadline.h"
#include "brask/server/http/readers.h"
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

std::string subscribe_error() {
  return json{{"event", "error"}, {"message", texts::kSubscribeError}}.dump();
}

struct Subscribed {
  std::string id;
  session::EventReceiver events;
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
    Subscribed subscribed{session_id->get<std::string>(), {}};
    auto notice = subscribed_notice(subscribed.id);
    (void)co_await socket->write_text(notice);
    auto sessions = co_await state.sessions->lock_shared();
    const auto found = sessions->find(subscribed.id);
    if (found == sessions->end()) co_return std::nullopt;
    subscribed.events = found->second.event_sender.subscribe();
    co_return std::move(subscribed);
  }
}

// Events out until the channel closes or a write fails; then the connection ends.
asio::awaitable<void> forward_events(const Socket& socket, session::EventReceiver& events) {
  for (;;) {
    const auto item = co_await session::next_live_item(events);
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
  auto both =
      forward_events(socket, subscribed.events) || read_requests(state, subscribed.id, socket);
  co_await std::move(both);
}

}  // namespace brask::server::ws
