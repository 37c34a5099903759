#pragma once

#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

namespace brask::server::routes {

// {"error": "session not found"}: what most routes answer for an id that names no session.
http::Response session_not_found();

// Answers for the session `id`: `found(record)`, built while the store is held shared, or
// `missing()` when there is no such session. Neither callable may suspend, and the record must not
// be kept past `found`'s return.
template <typename Found, typename Missing = http::Response (*)()>
boost::asio::awaitable<http::Response> answer_for_session(const AppState& state,
                                                          const std::string& id, Found found,
                                                          Missing missing = &session_not_found) {
  auto sessions = co_await state.sessions->lock_shared();
  const auto record = sessions->find(id);
  if (record == sessions->end()) co_return missing();
  co_return found(record->second);
}

// `read(sessions)`, computed while the store is held shared; the lock is released before the
// caller goes on, so the caller writes its answer without holding it. `read` may not suspend, and
// what it returns must not point into the sessions.
template <typename Read>
boost::asio::awaitable<std::invoke_result_t<Read&, const session::SessionMap&>> read_sessions(
    const AppState& state, Read read) {
  auto sessions = co_await state.sessions->lock_shared();
  co_return read(*sessions);
}

}  // namespace brask::server::routes
