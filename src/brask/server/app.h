#pragma once

#include <memory>

#include "brask/server/http/router.h"
#include "brask/server/session/hook_sessions.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"

namespace brask::server {

// The shared state that every handler sees; one per server.
struct AppState {
  session::SessionStore sessions;
  // Where sessions run, beside the threads that answer requests. The server stops it before it
  // lets go of anything else.
  std::shared_ptr<session::Runner> runs;
  // What coding-assistant hook sessions remember between calls.
  std::shared_ptr<session::HookDecisionStore> hooks =
      std::make_shared<session::HookDecisionStore>();
};

// The complete router: every route of the table, the dashboard page as fallback. The
// cross-origin layer is applied around it by the connection.
std::shared_ptr<const http::Router> create_app(session::SessionStore store,
                                               std::shared_ptr<session::Runner> runs);

}  // namespace brask::server
