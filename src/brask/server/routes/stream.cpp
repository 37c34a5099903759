#include "brask/server/routes/stream.h"

#include "brask/server/session/live_events.h"
#include "brask/server/texts.h"

namespace brask::server::routes::stream {
namespace {

namespace asio = boost::asio;
using Subscription = std::shared_ptr<session::EventReceiver>;

// Unknown sessions get a subscription whose channel has no sender left: it ends at once.
constexpr std::size_t kClosedChannelCapacity = 16;

// The body: one message per event until the channel closes; a comment after each quiet spell.
// The connection ends it early when the client goes away or stops reading.
asio::awaitable<void> write_events(http::EventSink& sink, Subscription events) {
  for (;;) {
    const auto item = co_await session::next_live_item(*events, kKeepAlive);
    switch (item.kind) {
      case session::LiveItem::Kind::Closed:
        co_return;
      case session::LiveItem::Kind::Lagged:
        continue;  // events lost to a slow reader: the stream goes on silently
      case session::LiveItem::Kind::Quiet: {
        const std::string comment = ":\n\n";
        if (!co_await sink.send(comment)) co_return;
        continue;
      }
      case session::LiveItem::Kind::Event: {
        const std::string message = "data: " + item.text + "\n\n";
        if (!co_await sink.send(message)) co_return;
        continue;
      }
    }
  }
}

}  // namespace

asio::awaitable<http::Response> session_stream(const AppState& state, http::Context& context) {
  auto events = std::make_shared<session::EventReceiver>();
  {
    auto sessions = co_await state.sessions->lock_shared();
    const auto found = sessions->find(context.params.at("id"));
    if (found != sessions->end()) {
      *events = found->second.event_sender.subscribe();
    } else {
      *events = async::make_broadcast<core::SharedEvent>(kClosedChannelCapacity).subscribe();
    }
  }
  co_return http::Response::streamed(texts::kTypeEventStream, write_events, std::move(events));
}

}  // namespace brask::server::routes::stream
