// The WebSocket protocol handler fed a script of messages: subscribe, pause, resume, unsubscribe
// and anything else a client may send, against a store that holds one session ("s").
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/server/session/store.h"
#include "brask/server/ws/handler.h"
#include "check.h"
#include "closed_runner.h"

namespace {

namespace asio = boost::asio;
namespace http = brask::server::http;
namespace session = brask::server::session;

// Plays the client's messages in order, then ends the connection; keeps what the handler wrote.
class ScriptedSocket final : public http::WebSocket {
 public:
  explicit ScriptedSocket(std::deque<http::Frame> script)
      : WebSocket(http::Limits{}), script_(std::move(script)) {}

  asio::awaitable<http::Frame> read() override {
    if (aborted_ || script_.empty()) co_return http::Frame{};
    auto frame = std::move(script_.front());
    script_.pop_front();
    co_return frame;
  }

  asio::awaitable<bool> write_text(const std::string& text) override {
    if (aborted_) co_return false;
    written.push_back(text);
    co_return true;
  }

  void abort() override { aborted_ = true; }

  std::vector<std::string> written;

 private:
  std::deque<http::Frame> script_;
  bool aborted_ = false;
};

// Messages are separated by '\n'; one that starts with '\x01' is sent as a binary message.
std::deque<http::Frame> script_of(std::string_view text) {
  std::deque<http::Frame> script;
  while (!text.empty() && script.size() < 64) {
    const auto end = text.find('\n');
    auto message = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const bool binary = message.starts_with('\x01');
    if (binary) message.remove_prefix(1);
    script.push_back(
        {binary ? http::Frame::Kind::Binary : http::Frame::Kind::Text, std::string(message)});
  }
  return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  session::SessionMap sessions;
  sessions.emplace("s", session::SessionState::create("s", "task", "solo", "solo"));
  const brask::server::AppState state{
      std::make_shared<brask::async::RwLock<session::SessionMap>>(std::move(sessions)),
      closed_runner()};
  auto socket = std::make_shared<ScriptedSocket>(script_of(text));

  asio::io_context context;
  auto done =
      asio::co_spawn(context, brask::server::ws::handle_socket(state, socket), asio::use_future);
  // Every step the handler takes is ready at once; a handler still waiting when nothing is ready
  // would hang a real connection.
  context.poll();
  FUZZ_CHECK(done.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  done.get();

  for (const auto& message : socket->written) {
    const auto value = nlohmann::json::parse(message, nullptr, false);
    FUZZ_CHECK(value.is_object() && value.contains("event") && value["event"].is_string());
  }
  return 0;
}
