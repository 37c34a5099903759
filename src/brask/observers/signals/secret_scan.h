#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Credentials in text an agent wrote, read or is about to send: provider keys and tokens by their
// published shapes, private keys, JSON Web Tokens, passwords inside connection strings and URLs,
// and passwords, secrets and keys assigned in configuration (.env, YAML, JSON, TOML, code). The
// kinds, their shapes and the checks that keep look-alikes out are the table in secret_scan.cpp;
// docs/detection.md lists them.
namespace brask::observers::signals {

struct SecretFinding {
  std::string_view kind;   // "Stripe secret key", from the table
  std::string value;       // the secret itself: never shown, only remembered and previewed
  std::size_t offset = 0;  // where the value starts in the text
};

// The first characters of a secret that may be shown (its kind's prefix at most, never more than
// four characters), followed by an ellipsis.
std::string secret_preview(std::string_view value);

// Every credential in `text`, in text order.
std::vector<SecretFinding> scan_secrets(std::string_view text);

// `text` with every credential in it replaced by its kind and preview ("[Stripe secret key
// sk_l…]"): for texts that go where secrets must not (log lines).
std::string redact_secrets(std::string_view text);
// The same with the credentials already found in `text` (its `scan_secrets`), scanned once.
std::string redact_secrets(std::string_view text, std::span<const SecretFinding> found);

// The same in every text of a JSON value (a tool call's arguments), texts in document order.
// Member names are read as the keys of assignments ({"password": "..."}).
std::vector<SecretFinding> scan_secrets_in(const nlohmann::json& value);

}  // namespace brask::observers::signals
