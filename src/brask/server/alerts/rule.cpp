/*
 * Validates and converts alert rules and webhook URLs. read_rule checks a request body member by
 * member, refusing at the first fault with the member's name, and fills defaults for what is
 * absent. parse_webhook_url splits a URL into scheme, host, port and target; read_rule uses it
 * only to check the URL. rule_to_json writes a rule back in the form read_rule reads, with id and
 * created_at added. Enum values map to names by their index in the name tables.
 */
#include "brask/server/alerts/rule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace brask::server::alerts {
namespace {

// Order matches the AlertKind enumerators; read_rule and kind_name convert between an index and
// the enum on that basis.
constexpr std::array<std::string_view, 5> kKindNames = {"issue", "stop", "deny", "budget",
                                                        "failed"};
// Order matches BodyFormat: index 0 is Json, 1 is Slack.
constexpr std::array<std::string_view, 2> kFormatNames = {"json", "slack"};
constexpr std::array<core::Severity, 4> kSeverities = {
    core::Severity::Info, core::Severity::Warning, core::Severity::Error, core::Severity::Critical};

// Texts of the refusals.
constexpr std::string_view kNeedsUrl = "required: the webhook URL as a string";
constexpr std::string_view kUrlTooLong = "at most {} characters";
constexpr std::string_view kNotHttp = "only http:// and https:// URLs are taken";
constexpr std::string_view kNoHost = "the URL names no host";
constexpr std::string_view kBadPort = "the URL's port is not a number from 1 to 65535";
constexpr std::string_view kUserInfo = "the URL must not carry credentials";
constexpr std::string_view kBadFormat = "expected \"json\" or \"slack\"";
constexpr std::string_view kBadOn =
    "expected a non-empty array of \"issue\", \"stop\", \"deny\", \"budget\", \"failed\"";
constexpr std::string_view kBadSeverity =
    "expected \"Info\", \"Warning\", \"Error\" or \"Critical\"";
constexpr std::string_view kBadCategories = "expected an array of issue category names";
constexpr std::string_view kNotObject = "expected a JSON object";

// URLs longer than this are refused before parsing.
constexpr std::size_t kMaxUrlLength = 2048;

std::unexpected<RuleError> refuse(std::string member, std::string message) {
  return std::unexpected(RuleError{std::move(member), std::move(message)});
}

template <typename Names>
std::optional<std::size_t> index_of(const Names& names, std::string_view name) {
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

}  // namespace

std::string_view kind_name(AlertKind kind) {
  // at() throws std::out_of_range for a value outside the table.
  return kKindNames.at(static_cast<std::size_t>(kind));
}

std::expected<WebhookUrl, std::string> parse_webhook_url(std::string_view url) {
  WebhookUrl out;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
    out.port = "80";
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    out.tls = true;
    out.port = "443";
  } else {
    return std::unexpected(std::string(kNotHttp));
  }
  // The authority ends at the first '/', '?' or '#'; the rest is the target.
  const auto path_at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "/" : rest.substr(path_at);
  if (const auto fragment = target.find('#'); fragment != std::string_view::npos) {
    target = target.substr(0, fragment);
  }
  // Any '@' in the authority is refused as credentials.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string(kUserInfo));
  std::string_view host = authority;
  // The host is what lies between the brackets; after ']' only nothing or ":port" may follow.
  if (authority.starts_with('[')) {  // an IPv6 literal
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string(kNoHost));
    host = authority.substr(1, close - 1);
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() != ':') {
      return std::unexpected(std::string(kNoHost));
    }
    if (!authority.empty()) out.port = std::string(authority.substr(1));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    out.port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) return std::unexpected(std::string(kNoHost));
  const bool digits =
      !out.port.empty() && out.port.size() <= 5 && std::ranges::all_of(out.port, ::isdigit);
  if (!digits || std::stoul(out.port) == 0 || std::stoul(out.port) > 65535) {
    return std::unexpected(std::string(kBadPort));
  }
  out.host = std::string(host);
  // A target always starts with a slash ("?q" alone is "/?q").
  out.target.reserve(target.size() + 1);
  // A target that starts with '?' gets a slash in front.
  if (target.empty() || target.front() != '/') out.target.push_back('/');
  out.target.append(target.begin(), target.end());
  return out;
}

bool AlertRule::wants_issue(core::Severity severity, std::string_view category) const {
  // An empty category set accepts every category; the severity test relies on the ordering of
  // core::Severity.
  return on.contains(AlertKind::Issue) && severity >= min_severity &&
         (categories.empty() || categories.contains(category));
}

// Defaults for absent members: format json, every kind in `on`, minimum severity Warning, every
// category.
std::expected<AlertRule, RuleError> read_rule(const nlohmann::json& body) {
  if (!body.is_object()) return refuse("body", std::string(kNotObject));
  AlertRule rule;
  const auto url = body.find("url");
  if (url == body.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    return refuse("url", std::string(kNeedsUrl));
  }
  rule.url = url->get<std::string>();
  if (rule.url.size() > kMaxUrlLength) {
    return refuse("url", fmt::format(fmt::runtime(kUrlTooLong), kMaxUrlLength));
  }
  // Only checks the URL; the parts are parsed again on each delivery.
  if (auto parsed = parse_webhook_url(rule.url); !parsed) return refuse("url", parsed.error());

  if (const auto format = body.find("format"); format != body.end()) {
    const auto named = format->is_string()
                           ? index_of(kFormatNames, format->get_ref<const std::string&>())
                           : std::nullopt;
    if (!named) return refuse("format", std::string(kBadFormat));
    rule.format = static_cast<BodyFormat>(*named);
  }

  if (const auto on = body.find("on"); on != body.end()) {
    if (!on->is_array() || on->empty()) return refuse("on", std::string(kBadOn));
    for (const auto& word : *on) {
      const auto named = word.is_string() ? index_of(kKindNames, word.get_ref<const std::string&>())
                                          : std::nullopt;
      if (!named) return refuse("on", std::string(kBadOn));
      // Duplicate words in `on` collapse into one entry of the set.
      rule.on.insert(static_cast<AlertKind>(*named));
    }
  } else {
    // No `on` member means every kind.
    for (std::size_t k = 0; k < kKindNames.size(); ++k) rule.on.insert(static_cast<AlertKind>(k));
  }

  if (const auto severity = body.find("min_severity"); severity != body.end()) {
    const auto found = severity->is_string()
                           ? std::ranges::find_if(kSeverities,
                                                  [&](core::Severity s) {
                                                    return core::severity_name(s) ==
                                                           severity->get_ref<const std::string&>();
                                                  })
                           : kSeverities.end();
    if (found == kSeverities.end()) return refuse("min_severity", std::string(kBadSeverity));
    rule.min_severity = *found;
  }

  if (const auto categories = body.find("categories"); categories != body.end()) {
    if (!categories->is_array()) return refuse("categories", std::string(kBadCategories));
    const auto& known = core::category_names();
    // Each name must be one of core::category_names(); an empty array is accepted and means every
    // category.
    for (const auto& name : *categories) {
      if (!name.is_string() ||
          std::ranges::find(known, name.get_ref<const std::string&>()) == known.end()) {
        return refuse("categories", std::string(kBadCategories));
      }
      rule.categories.insert(name.get<std::string>());
    }
  }
  return rule;
}

nlohmann::json rule_to_json(const AlertRule& rule) {
  auto on = nlohmann::json::array();
  for (const auto kind : rule.on) on.push_back(kind_name(kind));
  auto categories = nlohmann::json::array();
  for (const auto& name : rule.categories) categories.push_back(name);
  // Output read back by read_rule gives the same rule; id and created_at are read by the caller,
  // as KeptAlertStore does.
  return {{"id", rule.id},
          {"url", rule.url},
          {"format", kFormatNames.at(static_cast<std::size_t>(rule.format))},
          {"on", std::move(on)},
          {"min_severity", core::severity_name(rule.min_severity)},
          {"categories", std::move(categories)},
          {"created_at", rule.created_at}};
}

}  // namespace brask::server::alerts
