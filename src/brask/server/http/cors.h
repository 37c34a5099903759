#pragma once

#include "brask/server/http/message.h"

// Cross-origin answers: the preflight for the origins the access layer (access.h) allows, and the
// headers of answers made before a request is read, whose fixed texts any origin may read.
namespace brask::server::http {

bool is_preflight(const Request& request);
Response preflight_response();
void add_cors_headers(Response& response);

}  // namespace brask::server::http
