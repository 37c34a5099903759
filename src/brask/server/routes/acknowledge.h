#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "brask/server/http/message.h"

namespace brask::server::routes {

// {"updated": true, member: body}: the answer of a settings update that is echoed, not kept.
http::Response updated_echo(std::string_view member, nlohmann::json body);

}  // namespace brask::server::routes
