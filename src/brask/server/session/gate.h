#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

// Whether this server may drive a session, when other servers share its database: a route that
// drives sessions it cannot hand on whole (spans of many sessions in one request) asks first.
namespace brask::server::session {

class SessionGate {
 public:
  enum class Answer : std::uint8_t { Here, Elsewhere, Unavailable };
  virtual ~SessionGate() = default;
  // Here: this server drives session `id` (taking it when free); Elsewhere: another does;
  // Unavailable: it cannot be told now (try again).
  virtual boost::asio::awaitable<Answer> may_drive(std::string id) = 0;
};

}  // namespace brask::server::session
