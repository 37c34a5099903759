#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Compliance frameworks, checklists and reports. Computed from constants on every request; the
// session named in a report is not looked up.
namespace brask::server::routes::compliance {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list_frameworks(const AppState& state, Context& context);
// GET knows SOC 2 and the EU AI Act; POST also the frameworks without a checklist.
boost::asio::awaitable<Response> get_report(const AppState& state, Context& context);
boost::asio::awaitable<Response> generate_report(const AppState& state, Context& context);
boost::asio::awaitable<Response> get_checklist(const AppState& state, Context& context);

}  // namespace brask::server::routes::compliance
