#pragma once

#include <memory>

#include "brask/server/http/access.h"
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
  // Who may ask what: the layer in front of every route, also read by the token route.
  std::shared_ptr<const http::Access> access = std::make_shared<const http::Access>();
};

// The complete router: every route of the table, the dashboard page as fallback, and in front of
// them the access layer made from `access` (which routes need which scope is said beside the
// table).
std::shared_ptr<const http::Router> create_app(session::SessionStore store,
                                               std::shared_ptr<session::Runner> runs,
                                               http::AccessOptions access = {});

}  // namespace brask::server
