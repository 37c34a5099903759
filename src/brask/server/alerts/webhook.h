#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brask/server/alerts/rule.h"

namespace brask::server::alerts {

// Posts `body` (JSON text) to `url` and answers the response's status, or why no response came
// (resolve, connect, write or read failed, or `timeout` passed, which covers the whole attempt).
// The request carries no credentials of the server's own; redirects are not followed.
boost::asio::awaitable<std::expected<unsigned, std::string>> post_json(
    WebhookUrl url, std::string body, std::chrono::milliseconds timeout);

}  // namespace brask::server::alerts
