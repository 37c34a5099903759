#pragma once

#include <memory>

#include "brask/server/app_state.h"
#include "brask/server/http/router.h"

namespace brask::server {

// The complete router: every route of the table, the dashboard page as fallback, and in front of
// them the access layer made from `access` (which routes need which scope is said beside the
// table).
std::shared_ptr<const http::Router> create_app(session::SessionStore store,
                                               std::shared_ptr<session::Runner> runs,
                                               http::AccessOptions access = {},
                                               std::shared_ptr<store::Store> kept = nullptr);

}  // namespace brask::server
