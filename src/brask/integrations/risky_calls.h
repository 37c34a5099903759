#pragma once

#include <optional>
#include <string_view>

#include "brask/integrations/claude_code_hook.h"

// Calls that do harm if an agent was talked into them: after instructions injected into what it
// read, these are the calls a person decides on (see HookDecisions).
namespace brask::integrations {

// What makes this tool call risky ("downloads and runs code", "deletes files", "pushes or
// publishes", "changes permissions", "sends data out", "writes outside the working directory",
// "reaches the network"); nothing for any other call (reading, searching, editing files in the
// working directory, running tests).
std::optional<std::string_view> call_risk(const HookInput& input);

}  // namespace brask::integrations
