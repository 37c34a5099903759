#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "brask/server/http/message.h"
#include "brask/store/store.h"

// Acknowledged means durable: with a store, a request that may write is answered only once what
// it wrote is committed, and refused while the store cannot write (a full disk).
namespace brask::server {

// Whether a request of `method` may change what the server keeps.
bool may_write(std::string_view method);

// Runs `handler` (made for `context`, not started) and answers its response once every write
// queued so far is committed; a 503 with Retry-After when the store is failing (then the handler
// does not run) or its commit fails.
boost::asio::awaitable<http::Response> answer_durably(
    std::shared_ptr<store::Store> store, boost::asio::awaitable<http::Response> handler);

// The 503 of a store that cannot write.
http::Response store_unavailable();

}  // namespace brask::server
