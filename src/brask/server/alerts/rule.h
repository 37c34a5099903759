#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brask/core/records.h"

// Alert rules: when something happens in a session (an issue of at least a severity, a stop, a
// hook deny, a budget reached, a failure) and where to say so (a webhook URL).
namespace brask::server::alerts {

// What happened, as the `on` words of a rule and the `kind` of a delivered body name it.
enum class AlertKind : std::uint8_t { Issue, Stop, Deny, Budget, Failed };
std::string_view kind_name(AlertKind kind);

enum class BodyFormat : std::uint8_t { Json, Slack };

// A webhook URL taken apart: only http and https.
struct WebhookUrl {
  bool tls = false;
  std::string host;
  std::string port;    // the scheme's own when the URL names none
  std::string target;  // path and query, "/" at least
};
// The URL's parts, or why it is not an http(s) URL with a host.
std::expected<WebhookUrl, std::string> parse_webhook_url(std::string_view url);

struct AlertRule {
  std::string id;
  std::string url;
  BodyFormat format = BodyFormat::Json;
  std::set<AlertKind> on;
  core::Severity min_severity = core::Severity::Warning;
  std::set<std::string, std::less<>> categories;  // empty: every category
  std::string created_at;

  // Whether an issue of this severity and category is one the rule speaks of.
  bool wants_issue(core::Severity severity, std::string_view category) const;
};

// Why a rule body was refused: the member at fault and what is wrong with it.
struct RuleError {
  std::string member;
  std::string message;
};

// A rule from a request body (see the README's "Alerts and budgets"); `id` and `created_at` are
// the caller's to set.
std::expected<AlertRule, RuleError> read_rule(const nlohmann::json& body);

nlohmann::json rule_to_json(const AlertRule& rule);

}  // namespace brask::server::alerts
