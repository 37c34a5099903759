#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brask/server/http/limits.h"
#include "brask/server/http/router.h"

namespace brask::server::http {

// Accepts connections until the acceptor is closed; each connection is served as its own task
// on a strand of the acceptor's execution context. Past `limits.max_connections` live
// connections a new one is answered 503 and closed at once; failed accepts (out of descriptors,
// say) are retried after a pause that grows while they keep failing.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<const Router> router, Limits limits = {});

}  // namespace brask::server::http
