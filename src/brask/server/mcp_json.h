#pragma once

#include <nlohmann/json.hpp>

#include "brask/governance/mcp.h"

// A declared MCP server as JSON, {"name", "transport", "endpoint"}: the registry route's form,
// which the durable store keeps too.
namespace brask::governance {
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(McpServerConfig, name, transport, endpoint)
}  // namespace brask::governance
