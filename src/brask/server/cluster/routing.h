#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brask/server/cluster/cluster.h"
#include "brask/server/http/message.h"

// The routes that drive a session, with several servers on one database: answered here when this
// server drives the session (or takes it over), else handed to the server that does.
namespace brask::server::cluster {

// Which session a request drives; nothing when it names none (the route answers it as usual).
using SessionOf = std::optional<std::string> (*)(const http::Context& context);
// The {id} of the route's path.
std::optional<std::string> session_in_path(const http::Context& context);
// The "session_id" member of the request's JSON body (a coding assistant's hook input, a call
// held for approval).
std::optional<std::string> session_in_body(const http::Context& context);

// Runs `here` when this server drives the request's session; forwards the request to the server
// that does; 503 with Retry-After when that server cannot be reached or the database does not
// answer (the lease of a server that died runs out, then this server takes the session over).
boost::asio::awaitable<http::Response> drive_or_forward(std::shared_ptr<Cluster> cluster,
                                                        http::Context& context, SessionOf which,
                                                        http::Handler here);

// The answers of the other servers that drive sessions to `request` (forwarded, so that each
// answers for itself); none for a request forwarded here, or when they cannot be reached.
boost::asio::awaitable<std::vector<http::Response>> ask_others(std::shared_ptr<Cluster> cluster,
                                                               const http::Request& request);

// Runs `here`, a route that makes a session and answers its "id", and has this server drive it.
boost::asio::awaitable<http::Response> drive_made(std::shared_ptr<Cluster> cluster,
                                                  http::Context& context, http::Handler here);

}  // namespace brask::server::cluster
