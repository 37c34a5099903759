#pragma once

// One HTTP/1.1 exchange without the socket: a request as the parser read it, the client error for
// one it could not read, and an answer (from dispatch.h) as it goes on the wire. The connection
// code is these steps around a socket; the fuzz target runs them on bytes alone.
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "brask/server/http/dispatch.h"
#include "brask/server/http/limits.h"
#include "brask/server/http/message.h"

namespace brask::server::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Applies the header and body limits to a parser for the next request.
void apply_limits(RequestParser& parser, const Limits& limits);

// The client error to answer when reading a request failed with `ec` (malformed: 400; body too
// large: 413; head too large: 431), or nothing when the read just ended: end of stream, a request
// cut short, a timeout or a reset, which close the connection without a word.
std::optional<Response> refusal_for(const boost::beast::error_code& ec);

// The client error for a request whose head was read but whose framing cannot be trusted, so that
// neither it nor anything after it on the connection may be served (the connection is closed
// after the answer): a transfer coding other than chunked alone, whose body's end is unknown;
// Transfer-Encoding beside Content-Length; an HTTP/1.1 request without a Host header, or any
// request with two. Nothing for a sound head.
std::optional<Response> refusal_for(const BeastRequest& head);

// Whether the client waits for `100 Continue` before it sends the body it announced.
bool expects_continue(const BeastRequest& head);

// Whether `request` asks to go on in HTTP/2 (`Upgrade: h2c` with its HTTP2-Settings).
bool asks_for_h2c(const Request& request);

// The server's view of a parsed request.
Request to_request(const BeastRequest& in);

// A whole answer as written on the wire, for an HTTP/1.`version % 10` request. A HEAD request
// gets the head alone, with the length the body would have.
std::string wire_response(const Response& response, unsigned version, bool keep_alive,
                          bool head_only);

}  // namespace brask::server::http
