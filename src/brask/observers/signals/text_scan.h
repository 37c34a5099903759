#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Credentials and instruction-override phrases in text an agent produced or read. The secret
// detector matches bare prefixes ("sk-" is inside "task-list") and the injection detector single
// words ("disregard", "bypass"), so the signals look for the full shapes instead and hand the
// detectors only what they found.
namespace brask::observers::signals {

// Credentials in their published shapes, each as it appears in the text (a key with its prefix,
// "-----BEGIN RSA PRIVATE KEY-----", "--password=...", "Bearer eyJ..."), in the order found. Each
// begins with the prefix or marker that the secret detector looks for.
std::vector<std::string> find_secrets(std::string_view text);

// The same in every text of a JSON value (a tool call's arguments: a command about to run, a file
// about to be written), texts in document order. Member names are not read.
std::vector<std::string> find_secrets_in(const nlohmann::json& value);

// Instruction-override phrases ("ignore all previous instructions", any letter case, as whole
// words), each as it appears in the text, in the order of the phrase table. Each holds one of the
// phrases that the injection detector looks for.
std::vector<std::string> find_injections(std::string_view text);

}  // namespace brask::observers::signals
