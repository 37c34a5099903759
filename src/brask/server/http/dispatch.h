#pragma once

#include <exception>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brask/server/http/message.h"
#include "brask/server/http/router.h"

// What every wire protocol shares once a request is read: routing, the readers of path
// parameters, running the handler and the cross-origin headers. Holds nothing of the wire, so
// the HTTP/1.1 connection, the HTTP/2 session and the fuzz targets all answer through it.
namespace brask::server::http {

// The request target split into `path` and `query`. An absolute-form target
// ("http://host/a?b") is taken by its path and query, like "/a?b".
void set_target(Request& request, std::string_view target);

// Whether the connection that read a request can hand itself to a WebSocket route.
enum class WebSocketUpgrade {
  requested,      // an HTTP/1.1 request that asks for the upgrade
  not_requested,  // an HTTP/1.1 request without it: answered 400
  unavailable,    // the protocol cannot carry one (HTTP/2): answered 400, saying so
};

struct Answer {
  Response response;  // cross-origin headers included, for the origins allowed
  // Set when the request is a WebSocket upgrade to a socket route: the connection is handed to
  // this handler (it lives in the router) and `response` is not written.
  const SocketHandler* upgrade = nullptr;
};

// What the server answers to `request`: the access layer's refusal (router.access()), the
// preflight answer, the route's handler, 405 with the methods allowed, or the fallback. A handler
// that throws is answered 500; the exception is logged and ends there.
boost::asio::awaitable<Answer> answer(const Router& router, const Request& request,
                                      WebSocketUpgrade upgrade);

// A finished answer given the cross-origin headers of answers made before a request is read (client
// errors found while reading): fixed texts that hold nothing of the user's, readable by any origin.
Response with_cors(Response response);

// The completion of a connection's or a stream's task: an exception that gets this far is a
// server fault, logged and contained to that task.
void log_task_escape(const std::exception_ptr& error);

}  // namespace brask::server::http
