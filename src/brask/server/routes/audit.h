#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Read-only views of one stored session: its recorded events, a short report, an export receipt
// and a replay timeline.
namespace brask::server::routes::audit {

using http::Context;
using http::Response;

// The recorded events with the count; every query parameter is echoed as "filters", not applied.
boost::asio::awaitable<Response> get_audit(const AppState& state, Context& context);
// Task, agent type, status, event count and result, with whether the harness intervened.
boost::asio::awaitable<Response> get_report(const AppState& state, Context& context);
// A receipt naming the format asked for (default "json") and the number of events; writes nothing.
boost::asio::awaitable<Response> export_audit(const AppState& state, Context& context);
// The recorded events as a timeline, with no bookmarks.
boost::asio::awaitable<Response> replay(const AppState& state, Context& context);

}  // namespace brask::server::routes::audit
