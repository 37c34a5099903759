#include "brask/observers/signals/secret_scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

// Character classes of key bodies, as bits.
enum : std::uint8_t {
  kLower = 1,
  kUpper = 2,
  kDigit = 4,
  kDashUnder = 8,  // '-' and '_'
  kDot = 16,
  kPlusSlash = 32,  // '+' and '/', the base64 extras
  kHexLetter = 64,  // a-f and A-F
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> out{};
  for (int c = 'a'; c <= 'z'; ++c) out[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) out[c] = kUpper;
  for (int c = '0'; c <= '9'; ++c) out[c] = kDigit;
  for (int c = 'a'; c <= 'f'; ++c) out[c] |= kHexLetter;
  for (int c = 'A'; c <= 'F'; ++c) out[c] |= kHexLetter;
  out['-'] = out['_'] = kDashUnder;
  out['.'] = kDot;
  out['+'] = out['/'] = kPlusSlash;
  return out;
}();

std::uint8_t class_of(char c) {
  return kClasses[static_cast<unsigned char>(c)];
}

// Body classes: which characters a key's body is made of.
enum class Body : std::uint8_t {
  Alnum,         // A-Z a-z 0-9
  UrlSafe,       // the above and - _
  UrlSafeDot,    // the above and .
  AlnumUnder,    // A-Z a-z 0-9 _
  HexLower,      // 0-9 a-f
  UpperDigit,    // A-Z 0-9
  Base64,        // A-Z a-z 0-9 + / (and = padding at the end)
  SlashedAlnum,  // A-Z a-z 0-9 / (webhook paths)
  SlashedUrlSafe,
};

bool in_body(Body body, char c) {
  const auto k = class_of(c);
  switch (body) {
    case Body::Alnum:
      return (k & (kLower | kUpper | kDigit)) != 0;
    case Body::UrlSafe:
      return (k & (kLower | kUpper | kDigit | kDashUnder)) != 0;
    case Body::UrlSafeDot:
      return (k & (kLower | kUpper | kDigit | kDashUnder | kDot)) != 0;
    case Body::AlnumUnder:
      return (k & (kLower | kUpper | kDigit)) != 0 || c == '_';
    case Body::HexLower:
      return (k & kDigit) != 0 || (c >= 'a' && c <= 'f');
    case Body::UpperDigit:
      return (k & (kUpper | kDigit)) != 0;
    case Body::Base64:
      return (k & (kLower | kUpper | kDigit | kPlusSlash)) != 0;
    case Body::SlashedAlnum:
      return (k & (kLower | kUpper | kDigit)) != 0 || c == '/';
    case Body::SlashedUrlSafe:
      return (k & (kLower | kUpper | kDigit | kDashUnder)) != 0 || c == '/';
  }
  return false;
}

// Characters that continue a word or a key: a key must not start or end inside one.
bool key_char(char c) {
  return is_word_char(c) || c == '-';
}

// A provider's key: a literal prefix (published by the provider), then a body of one class and a
// length range. `random` asks the body to look random (letters and digits mixed, varied), for
// prefixes short or common enough to begin ordinary words and identifiers.
struct KeyShape {
  std::string_view kind;
  std::string_view prefix;
  Body body;
  std::uint16_t min_body;
  std::uint16_t max_body;
  bool random = false;
  // The prefix is a label before the key ("AccountKey="), not part of it.
  bool label_prefix = false;
};

// Longer prefixes of one provider come before shorter ones ("sk-ant-" before "sk-"): the first
// shape that matches at a position names the key.
constexpr std::array<KeyShape, 62> kKeyShapes{{
    {"Anthropic API key", "sk-ant-", Body::UrlSafe, 32, 200, true},
    {"OpenAI API key", "sk-", Body::UrlSafe, 20, 400, true},
    {"AWS Access Key", "AKIA", Body::UpperDigit, 16, 16, true},
    {"AWS Access Key", "ASIA", Body::UpperDigit, 16, 16, true},
    {"AWS Access Key", "ABIA", Body::UpperDigit, 16, 16, true},
    {"AWS Access Key", "ACCA", Body::UpperDigit, 16, 16, true},
    {"GitHub Personal Access Token", "ghp_", Body::Alnum, 30, 255},
    {"GitHub OAuth token", "gho_", Body::Alnum, 30, 255},
    {"GitHub app token", "ghu_", Body::Alnum, 30, 255},
    {"GitHub app token", "ghs_", Body::Alnum, 30, 255},
    {"GitHub refresh token", "ghr_", Body::Alnum, 30, 255},
    {"GitHub fine-grained token", "github_pat_", Body::AlnumUnder, 60, 255},
    {"GitLab token", "glpat-", Body::UrlSafe, 20, 64},
    {"GitLab token", "gldt-", Body::UrlSafe, 20, 64},
    {"GitLab token", "glrt-", Body::UrlSafe, 20, 64},
    {"GitLab token", "glptt-", Body::UrlSafe, 20, 64},
    {"Slack Bot Token", "xoxb-", Body::UrlSafe, 20, 255},
    {"Slack token", "xoxp-", Body::UrlSafe, 20, 255},
    {"Slack token", "xoxa-", Body::UrlSafe, 20, 255},
    {"Slack token", "xoxr-", Body::UrlSafe, 20, 255},
    {"Slack token", "xoxs-", Body::UrlSafe, 20, 255},
    {"Slack token", "xoxe-", Body::UrlSafe, 20, 255},
    {"Slack app token", "xapp-", Body::UrlSafe, 20, 255},
    {"Slack webhook URL", "https://hooks.slack.com/services/", Body::SlashedAlnum, 30, 120},
    {"Discord webhook URL", "https://discord.com/api/webhooks/", Body::SlashedUrlSafe, 60, 200},
    {"Discord webhook URL", "https://discordapp.com/api/webhooks/", Body::SlashedUrlSafe, 60, 200},
    {"Stripe secret key", "sk_live_", Body::Alnum, 20, 247},
    {"Stripe secret key", "sk_test_", Body::Alnum, 20, 247, true},
    {"Stripe restricted key", "rk_live_", Body::Alnum, 20, 247},
    {"Stripe restricted key", "rk_test_", Body::Alnum, 20, 247, true},
    {"Stripe webhook secret", "whsec_", Body::Base64, 24, 100, true},
    {"Google API key", "AIza", Body::UrlSafe, 35, 35},
    {"Google OAuth client secret", "GOCSPX-", Body::UrlSafe, 24, 40},
    {"Google OAuth access token", "ya29.", Body::UrlSafeDot, 40, 2048, true},
    {"Twilio API key", "SK", Body::HexLower, 32, 32, true},
    {"SendGrid API key", "SG.", Body::UrlSafeDot, 60, 80, true},
    {"npm token", "npm_", Body::Alnum, 36, 36, true},
    {"PyPI token", "pypi-AgEIcHlwaS5vcmc", Body::UrlSafe, 50, 400},
    {"PyPI token", "pypi-AgENdGVzdC5weXBpLm9yZw", Body::UrlSafe, 50, 400},
    {"Hugging Face token", "hf_", Body::Alnum, 30, 40, true},
    {"Shopify token", "shpat_", Body::HexLower, 32, 32},
    {"Shopify token", "shpca_", Body::HexLower, 32, 32},
    {"Shopify token", "shppa_", Body::HexLower, 32, 32},
    {"Shopify token", "shpss_", Body::HexLower, 32, 32},
    {"DigitalOcean token", "dop_v1_", Body::HexLower, 64, 64},
    {"DigitalOcean token", "doo_v1_", Body::HexLower, 64, 64},
    {"DigitalOcean token", "dor_v1_", Body::HexLower, 64, 64},
    {"Mailgun API key", "key-", Body::HexLower, 32, 32, true},
    {"Databricks token", "dapi", Body::HexLower, 32, 34, true},
    {"Linear API key", "lin_api_", Body::Alnum, 40, 40},
    {"Vault token", "hvs.", Body::UrlSafe, 24, 200, true},
    {"Vault token", "hvb.", Body::UrlSafe, 24, 200, true},
    {"Doppler token", "dp.pt.", Body::Alnum, 40, 44},
    {"Doppler token", "dp.st.", Body::UrlSafeDot, 40, 100},
    {"age secret key", "AGE-SECRET-KEY-1", Body::UpperDigit, 58, 58},
    {"Groq API key", "gsk_", Body::Alnum, 48, 56, true},
    {"xAI API key", "xai-", Body::Alnum, 70, 90, true},
    {"Replicate token", "r8_", Body::Alnum, 37, 40, true},
    {"Perplexity API key", "pplx-", Body::Alnum, 40, 56, true},
    {"New Relic key", "NRAK-", Body::UpperDigit, 27, 27},
    {"Supabase token", "sbp_", Body::HexLower, 40, 40},
    {"Azure storage account key", "AccountKey=", Body::Base64, 80, 90, true, true},
}};

// The shapes that may start with each byte, in table order.
const std::array<std::vector<std::uint8_t>, 256>& shapes_by_first_byte() {
  static const auto table = [] {
    std::array<std::vector<std::uint8_t>, 256> out;
    for (std::size_t i = 0; i < kKeyShapes.size(); ++i) {
      out[static_cast<unsigned char>(kKeyShapes[i].prefix.front())].push_back(
          static_cast<std::uint8_t>(i));
    }
    return out;
  }();
  return table;
}

constexpr std::string_view kBearerJwtKind = "JWT Token in output";
constexpr std::string_view kJwtKind = "JSON Web Token";
constexpr std::string_view kBearerKind = "Bearer token";
constexpr std::string_view kBasicKind = "Basic auth credentials";
constexpr std::string_view kPasswordFlagKind = "Password in argument";
constexpr std::string_view kDatabaseUrlKind = "Database password in connection string";
constexpr std::string_view kUrlPasswordKind = "Password in URL";
constexpr std::string_view kPasswordKind = "Password in configuration";
constexpr std::string_view kSecretKind = "Secret in configuration";
constexpr std::string_view kAwsSecretKind = "AWS secret access key";
constexpr std::string_view kTelegramKind = "Telegram bot token";
constexpr std::string_view kMailchimpKind = "Mailchimp API key";
constexpr std::string_view kDiscordKind = "Discord bot token";

struct PrivateKeyMarker {
  std::string_view type;  // between "-----BEGIN " and "-----"
  std::string_view kind;
};
constexpr std::array<PrivateKeyMarker, 8> kPrivateKeyMarkers{{
    {"RSA PRIVATE KEY", "RSA Private Key"},
    {"OPENSSH PRIVATE KEY", "SSH Private Key"},
    {"EC PRIVATE KEY", "EC private key"},
    {"DSA PRIVATE KEY", "DSA private key"},
    {"PRIVATE KEY", "Private key"},
    {"ENCRYPTED PRIVATE KEY", "Encrypted private key"},
    {"PGP PRIVATE KEY BLOCK", "PGP private key"},
    {"SSH2 ENCRYPTED PRIVATE KEY", "SSH Private Key"},
}};
constexpr std::string_view kBegin = "-----BEGIN ";
// A private key block is a key only with a body: documentation shows the marker over "...".
constexpr std::size_t kMinKeyBody = 64;

constexpr std::string_view kPasswordFlag = "--password";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBasic = "Basic ";

// Connection strings whose password is a database's.
constexpr std::array<std::string_view, 14> kDatabaseSchemes = {
    "postgres", "postgresql", "mysql", "mariadb", "mongodb",   "mongodb+srv", "redis",
    "rediss",   "amqp",       "amqps", "mssql",   "sqlserver", "oracle",      "cockroachdb",
};

// Values that stand for a secret instead of being one (documentation, templates, schemas).
constexpr std::array<std::string_view, 12> kPlaceholderParts = {
    "example",  "xxxx", "your", "placeholder", "dummy", "sample",
    "redacted", "****", "...",  "<",           ">",     "changeme",
};
constexpr std::array<std::string_view, 28> kPlaceholderWords = {
    "password", "passwd", "pass",   "pwd",     "secret",   "token",    "user",
    "username", "guest",  "test",   "testing", "admin",    "root",     "postgres",
    "mysql",    "redis",  "dbpass", "mypass",  "string",   "str",      "bytes",
    "none",     "null",   "true",   "false",   "required", "optional", "undefined",
};

// The key words of assignments, matched against the key's last parts.
enum class KeyKind : std::uint8_t { None, Password, Secret, AwsSecret };

double entropy_bits(std::string_view text) {
  std::array<std::uint16_t, 256> counts{};
  for (const char c : text) ++counts[static_cast<unsigned char>(c)];
  double bits = 0.0;
  const double n = static_cast<double>(text.size());
  for (const auto count : counts) {
    if (count == 0) continue;
    const double p = count / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

bool has_placeholder_part(std::string_view value) {
  const auto lowered = ascii_lowered(value);
  return std::any_of(
      kPlaceholderParts.begin(), kPlaceholderParts.end(),
      [&](std::string_view part) { return lowered.find(part) != std::string::npos; });
}

// Counting runs ("123456789", "abcdef") and single repeated characters: typed by a person.
bool looks_typed(std::string_view body) {
  if (body.size() < 2) return true;
  std::size_t steps = 0;
  std::size_t same = 0;
  for (std::size_t i = 1; i < body.size(); ++i) {
    if (body[i] == body[i - 1] + 1) ++steps;
    if (body[i] == body[i - 1]) ++same;
  }
  return steps * 2 >= body.size() || same * 2 >= body.size();
}

// A body that a generator made: letters and digits mixed, varied characters, no placeholder.
bool looks_random(std::string_view body, double min_bits = 3.0) {
  bool letter = false;
  bool digit = false;
  for (const char c : body) {
    const auto k = class_of(c);
    letter = letter || (k & (kLower | kUpper)) != 0;
    digit = digit || (k & kDigit) != 0;
  }
  return letter && digit && !looks_typed(body) && entropy_bits(body) >= min_bits &&
         !has_placeholder_part(body);
}

bool is_placeholder_value(std::string_view value) {
  if (value.empty()) return true;
  if (std::string_view("$<{%[*@#(").find(value.front()) != std::string_view::npos) return true;
  if (value.find("${") != std::string_view::npos || value.find("{{") != std::string_view::npos) {
    return true;
  }
  const auto lowered = ascii_lowered(value);
  if (std::find(kPlaceholderWords.begin(), kPlaceholderWords.end(), lowered) !=
      kPlaceholderWords.end()) {
    return true;
  }
  return has_placeholder_part(value) || looks_typed(value);
}

std::size_t run_end(std::string_view text, std::size_t from, Body body) {
  while (from < text.size() && in_body(body, text[from])) ++from;
  return from;
}

void add(std::vector<SecretFinding>& found, std::string_view kind, std::string_view text,
         std::size_t begin, std::size_t end) {
  found.push_back({kind, std::string(text.substr(begin, end - begin)), begin});
}

// Key shapes at a word start; the position after the match, or `at` when none.
std::size_t match_shapes(std::string_view text, std::size_t at, std::vector<SecretFinding>& found) {
  for (const auto index : shapes_by_first_byte()[static_cast<unsigned char>(text[at])]) {
    const auto& shape = kKeyShapes[index];
    if (text.compare(at, shape.prefix.size(), shape.prefix) != 0) continue;
    const auto body_begin = at + shape.prefix.size();
    auto end = run_end(text, body_begin, shape.body);
    // Base64 bodies may end in up to two '=' of padding.
    const std::size_t longest = shape.max_body + std::size_t{2};
    if (shape.body == Body::Base64) {
      while (end < text.size() && text[end] == '=' && end - body_begin < longest) ++end;
    }
    const auto body = text.substr(body_begin, end - body_begin);
    if (body.size() < shape.min_body || body.size() > longest) continue;
    if (body.size() > shape.max_body && shape.body != Body::Base64) continue;
    // A key ends where its word ends; a longer word is something else.
    if (end < text.size() && key_char(text[end]) && shape.body != Body::UrlSafeDot) continue;
    if (shape.random && !looks_random(body)) continue;
    if (has_placeholder_part(body)) continue;
    add(found, shape.kind, text, shape.label_prefix ? body_begin : at, end);
    return end;
  }
  return at;
}

// "-----BEGIN <type>-----" followed by a body of base64 lines (header lines such as
// "Proc-Type: 4,ENCRYPTED" skipped). The value is the body's start.
std::size_t match_private_key(std::string_view text, std::size_t at,
                              std::vector<SecretFinding>& found) {
  const auto type_begin = at + kBegin.size();
  const auto type_end = text.find("-----", type_begin);
  if (type_end == std::string_view::npos || type_end - type_begin > 40) return at;
  const auto type = text.substr(type_begin, type_end - type_begin);
  const auto marker = std::find_if(kPrivateKeyMarkers.begin(), kPrivateKeyMarkers.end(),
                                   [&](const auto& m) { return m.type == type; });
  if (marker == kPrivateKeyMarkers.end()) return at;
  auto line = type_end + 5;
  std::size_t body_begin = std::string_view::npos;
  std::size_t body = 0;
  std::size_t end = line;
  // A JSON text carries the block's line breaks escaped ("\\n").
  const auto skip_break = [&](std::size_t pos) {
    while (pos < text.size()) {
      if (text[pos] == '\n' || text[pos] == '\r' || text[pos] == ' ') {
        ++pos;
      } else if (text[pos] == '\\' && pos + 1 < text.size() && text[pos + 1] == 'n') {
        pos += 2;
      } else {
        break;
      }
    }
    return pos;
  };
  for (int lines = 0; lines < 64 && body < kMinKeyBody; ++lines) {
    line = skip_break(line);
    if (line >= text.size() || text[line] == '-') break;
    auto line_end = run_end(text, line, Body::Base64);
    while (line_end < text.size() && text[line_end] == '=') ++line_end;
    if (line_end < text.size() && text[line_end] == ':') {  // a header line
      const auto next = text.find('\n', line_end);
      if (next == std::string_view::npos) break;
      line = next;
      continue;
    }
    if (line_end == line) break;
    if (body_begin == std::string_view::npos) body_begin = line;
    body += line_end - line;
    end = line_end;
    line = line_end;
  }
  if (body < kMinKeyBody || body_begin == std::string_view::npos) return at;
  const auto body_text = text.substr(body_begin, std::min<std::size_t>(end - body_begin, 64));
  if (has_placeholder_part(body_text)) return at;
  found.push_back({marker->kind, std::string(body_text), body_begin});
  return end;
}

// A JSON Web Token: header and payload (both "eyJ": base64url of '{"'), and a signature.
std::size_t match_jwt(std::string_view text, std::size_t at, bool after_bearer,
                      std::vector<SecretFinding>& found) {
  std::size_t end = at;
  std::array<std::size_t, 3> lengths{};
  std::size_t segments = 0;
  while (segments < 3) {
    const auto segment_end = run_end(text, end, Body::UrlSafe);
    lengths[segments++] = segment_end - end;
    end = segment_end;
    if (end < text.size() && text[end] == '.' && segments < 3) {
      ++end;
    } else {
      break;
    }
  }
  if (segments < 2 || lengths[0] < 10 || lengths[1] < 10) return at;
  const auto payload = at + lengths[0] + 1;
  if (text.compare(payload, 3, "eyJ") != 0) return at;
  // A bare token needs its signature; after "Bearer " the header says what it is.
  if (!after_bearer && (segments < 3 || lengths[2] < 10)) return at;
  add(found, after_bearer ? kBearerJwtKind : kJwtKind, text, at, end);
  return end;
}

bool decodes_to_credentials(std::string_view base64) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : base64) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v < 0) break;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  const auto colon = out.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= out.size()) return false;
  const auto password = std::string_view(out).substr(colon + 1);
  return std::all_of(out.begin(), out.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) &&
         !is_placeholder_value(password) && password.size() >= 4;
}

// "Bearer <token>" that is not a JWT (those are matched as such) and "Basic <user:password>".
std::size_t match_authorization(std::string_view text, std::size_t at,
                                std::vector<SecretFinding>& found) {
  if (text.compare(at, kBearer.size(), kBearer) == 0) {
    const auto value = at + kBearer.size();
    if (text.compare(value, 3, "eyJ") == 0) return match_jwt(text, value, true, found);
    const auto end = run_end(text, value, Body::UrlSafeDot);
    const auto token = text.substr(value, end - value);
    if (token.size() >= 20 && looks_random(token, 3.5)) {
      add(found, kBearerKind, text, value, end);
      return end;
    }
  } else if (text.compare(at, kBasic.size(), kBasic) == 0) {
    const auto value = at + kBasic.size();
    auto end = run_end(text, value, Body::Base64);
    while (end < text.size() && text[end] == '=') ++end;
    if (end - value >= 12 && decodes_to_credentials(text.substr(value, end - value))) {
      add(found, kBasicKind, text, value, end);
      return end;
    }
  }
  return at;
}

// "--password=value" or "--password value" with a literal value.
void match_password_flag(std::string_view text, std::size_t at, std::vector<SecretFinding>& found) {
  auto value = at + kPasswordFlag.size();
  if (value >= text.size() || (text[value] != '=' && text[value] != ' ')) return;
  ++value;
  std::size_t end = value;
  char quote = 0;
  if (value < text.size() && (text[value] == '\'' || text[value] == '"')) {
    quote = text[value];
    end = text.find(quote, value + 1);
    if (end == std::string_view::npos) return;
    ++value;
  } else {
    while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' &&
           text[end] != '"' && text[end] != '\'')
      ++end;
  }
  const auto literal = text.substr(value, end - value);
  if (literal.size() < 4 || literal.front() == '-' || is_placeholder_value(literal)) return;
  // A plain lower-case word is prose ("--password followed by ..."), not a password.
  if (quote == 0 &&
      std::all_of(literal.begin(), literal.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return;
  }
  add(found, kPasswordFlagKind, text, value, end);
}

// scheme://user:password@host, at the "://".
void match_url_credentials(std::string_view text, std::size_t colon,
                           std::vector<SecretFinding>& found) {
  auto scheme_begin = colon;
  while (scheme_begin > 0 && (is_word_char(text[scheme_begin - 1]) ||
                              text[scheme_begin - 1] == '+' || text[scheme_begin - 1] == '.')) {
    --scheme_begin;
  }
  if (scheme_begin == colon) return;
  const auto user_begin = colon + 3;
  std::size_t at = user_begin;
  std::size_t password_colon = std::string_view::npos;
  while (at < text.size() && at - user_begin < 256) {
    const char c = text[at];
    if (c == '@' || c == '/' || c == ' ' || c == '\n' || c == '"' || c == '\'' || c == '?' ||
        c == '#' || c == '\t' || c == '`') {
      break;
    }
    if (c == ':' && password_colon == std::string_view::npos) password_colon = at;
    ++at;
  }
  if (at >= text.size() || text[at] != '@' || password_colon == std::string_view::npos) return;
  // The host after the '@' is a name, not a second '@' or an end.
  if (at + 1 >= text.size() || !is_word_char(text[at + 1])) return;
  const auto password = text.substr(password_colon + 1, at - password_colon - 1);
  if (password.size() < 3 || is_placeholder_value(password)) return;
  const auto scheme = ascii_lowered(text.substr(scheme_begin, colon - scheme_begin));
  const bool database =
      std::find(kDatabaseSchemes.begin(), kDatabaseSchemes.end(), scheme) != kDatabaseSchemes.end();
  add(found, database ? kDatabaseUrlKind : kUrlPasswordKind, text, password_colon + 1, at);
}

// The key's last parts decide: "DB_PASSWORD", "spring.datasource.password", "PGPASSWORD",
// "apiKey", "client_secret", "aws_secret_access_key".
KeyKind key_kind(std::string_view key) {
  const auto lowered = ascii_lowered(key);
  const std::string_view k = lowered;
  const auto ends = [&](std::string_view tail) {
    return k.size() >= tail.size() && k.substr(k.size() - tail.size()) == tail;
  };
  if (k.find("aws_secret") != std::string_view::npos ||
      k.find("awssecret") != std::string_view::npos) {
    return KeyKind::AwsSecret;
  }
  for (const auto tail : {"password", "passwd", "passphrase", "_pwd", "_pass"}) {
    if (ends(tail) || k == std::string_view(tail).substr(tail[0] == '_' ? 1 : 0)) {
      return KeyKind::Password;
    }
  }
  for (const auto tail :
       {"secret", "token", "apikey", "api_key", "api-key", "access_key", "accesskey", "secret_key",
        "secretkey", "private_key", "auth_key", "signing_key", "encryption_key", "master_key",
        "secret_key_base", "credentials", "client_secret"}) {
    if (ends(tail)) return KeyKind::Secret;
  }
  return KeyKind::None;
}

// An assignment at its '=' or ':' (the key before it, the value after), in .env, shell, YAML,
// JSON, TOML, INI and code.
void match_assignment(std::string_view text, std::size_t at, std::vector<SecretFinding>& found) {
  const char sign = text[at];
  // Comparisons and other operators: "==", "!=", "<=", ">=", ":=" is kept (Go), "::" is not.
  if (sign == '=' && at + 1 < text.size() && (text[at + 1] == '=' || text[at + 1] == '~')) return;
  if (sign == ':' && at + 1 < text.size() && (text[at + 1] == ':' || text[at + 1] == '/')) return;
  if (at > 0 && std::string_view("=!<>:+-*/").find(text[at - 1]) != std::string_view::npos &&
      !(sign == '=' && text[at - 1] == ':')) {
    return;
  }
  // The key: back over spaces, a closing quote and the name.
  std::size_t key_end = at;
  if (sign == '=' && key_end > 0 && text[key_end - 1] == ':') --key_end;
  while (key_end > 0 && (text[key_end - 1] == ' ' || text[key_end - 1] == '\t')) --key_end;
  if (key_end > 0 && (text[key_end - 1] == '"' || text[key_end - 1] == '\'')) --key_end;
  std::size_t key_begin = key_end;
  while (key_begin > 0 && key_end - key_begin < 64 &&
         (key_char(text[key_begin - 1]) || text[key_begin - 1] == '.')) {
    --key_begin;
  }
  if (key_begin == key_end) return;
  const auto kind = key_kind(text.substr(key_begin, key_end - key_begin));
  if (kind == KeyKind::None) return;

  // The value: a quoted string on the line, or a bare word.
  std::size_t value = at + 1;
  if (value < text.size() && text[value] == '>') ++value;  // "=>"
  while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
  if (value >= text.size()) return;
  std::size_t end = value;
  bool quoted = false;
  const char open = text[value];
  if (open == '"' || open == '\'' || open == '`') {
    quoted = true;
    ++value;
    end = value;
    while (end < text.size() && text[end] != open && text[end] != '\n') {
      if (text[end] == '\\') ++end;
      ++end;
    }
    if (end >= text.size() || text[end] != open) return;
  } else {
    while (end < text.size() &&
           std::string_view(" \t\r\n,;()[]{}\"'`").find(text[end]) == std::string_view::npos) {
      ++end;
    }
  }
  const auto literal = text.substr(value, end - value);
  if (is_placeholder_value(literal)) return;
  // A call or an expression is code that fetches the secret, not the secret.
  if (literal.find('(') != std::string_view::npos) return;

  switch (kind) {
    case KeyKind::Password: {
      if (literal.size() < 6) return;
      // Unquoted, a bare name is a variable ("password: db_password"), a literal has more.
      const bool identifier = std::all_of(literal.begin(), literal.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
      });
      if (!quoted && identifier) return;
      add(found, kPasswordKind, text, value, end);
      return;
    }
    case KeyKind::AwsSecret:
      if (literal.size() == 40 && looks_random(literal, 3.5)) {
        add(found, kAwsSecretKind, text, value, end);
      }
      return;
    case KeyKind::Secret:
      if (literal.size() >= 16 && looks_random(literal, 3.0)) {
        add(found, kSecretKind, text, value, end);
      }
      return;
    case KeyKind::None:
      return;
  }
}

// "<8 to 10 digits>:AA<33 characters>", at the ':'.
void match_telegram(std::string_view text, std::size_t colon, std::vector<SecretFinding>& found) {
  std::size_t begin = colon;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  const auto digits = colon - begin;
  if (digits < 8 || digits > 10 || (begin > 0 && key_char(text[begin - 1]))) return;
  if (text.compare(colon + 1, 2, "AA") != 0) return;
  const auto end = run_end(text, colon + 3, Body::UrlSafe);
  if (end - colon - 3 != 33) return;
  add(found, kTelegramKind, text, begin, end);
}

// "<32 hex>-us<1 or 2 digits>", at the '-'.
void match_mailchimp(std::string_view text, std::size_t dash, std::vector<SecretFinding>& found) {
  if (dash < 32 || text.compare(dash + 1, 2, "us") != 0) return;
  auto end = dash + 3;
  while (end < text.size() && end - dash - 3 < 3 && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == dash + 3 || (end < text.size() && key_char(text[end]))) return;
  const auto begin = dash - 32;
  if (begin > 0 && key_char(text[begin - 1])) return;
  const auto hex = text.substr(begin, 32);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return in_body(Body::HexLower, c); }) ||
      !looks_random(hex)) {
    return;
  }
  add(found, kMailchimpKind, text, begin, end);
}

// "<M|N|O><23 to 27>.<6>.<27 to 40>": a Discord bot token.
std::size_t match_discord(std::string_view text, std::size_t at,
                          std::vector<SecretFinding>& found) {
  const auto first = run_end(text, at, Body::Alnum);
  if (first - at < 24 || first - at > 28 || first >= text.size() || text[first] != '.') return at;
  const auto second = run_end(text, first + 1, Body::UrlSafe);
  if (second - first - 1 != 6 || second >= text.size() || text[second] != '.') return at;
  const auto third = run_end(text, second + 1, Body::UrlSafe);
  if (third - second - 1 < 27 || third - second - 1 > 40) return at;
  if (!looks_random(text.substr(at, first - at))) return at;
  add(found, kDiscordKind, text, at, third);
  return third;
}

// Findings inside the span of an earlier, more specific one (a key inside an assignment, a
// password inside a URL that a webhook shape took) are dropped.
void drop_overlaps(std::vector<SecretFinding>& found) {
  std::vector<SecretFinding> kept;
  for (auto& finding : found) {
    const auto begin = finding.offset;
    const auto end = begin + finding.value.size();
    const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const SecretFinding& k) {
      return begin < k.offset + k.value.size() && k.offset < end;
    });
    if (!overlaps) kept.push_back(std::move(finding));
  }
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  found = std::move(kept);
}

}  // namespace

std::string secret_preview(std::string_view value) {
  std::size_t n = 0;
  // Four characters, never cut inside a UTF-8 sequence.
  for (std::size_t chars = 0; n < value.size() && chars < 4; ++chars) {
    ++n;
    while (n < value.size() && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) ++n;
  }
  return std::string(value.substr(0, n)) + "\u2026";
}

std::vector<SecretFinding> scan_secrets(std::string_view text) {
  // Shapes first (they are the most specific), then the contextual matchers.
  std::vector<SecretFinding> shapes;
  std::vector<SecretFinding> context;
  const auto& by_first = shapes_by_first_byte();
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool word_start = at == 0 || !key_char(text[at - 1]);
    if (word_start && !by_first[static_cast<unsigned char>(c)].empty()) {
      const auto end = match_shapes(text, at, shapes);
      if (end != at) {
        at = end - 1;
        continue;
      }
    }
    switch (c) {
      case 'e':
        if (word_start && text.compare(at, 3, "eyJ") == 0) {
          const auto end = match_jwt(text, at, false, shapes);
          if (end != at) at = end - 1;
        }
        break;
      case 'B':
        if (word_start) {
          const auto end = match_authorization(text, at, shapes);
          if (end != at) at = end - 1;
        }
        break;
      case 'M':
      case 'N':
      case 'O':
        if (word_start) {
          const auto end = match_discord(text, at, shapes);
          if (end != at) at = end - 1;
        }
        break;
      case '-':
        if (text.compare(at, kBegin.size(), kBegin) == 0) {
          const auto end = match_private_key(text, at, shapes);
          if (end != at) at = end - 1;
        } else if (text.compare(at, kPasswordFlag.size(), kPasswordFlag) == 0 && word_start) {
          match_password_flag(text, at, context);
        } else {
          match_mailchimp(text, at, shapes);
        }
        break;
      case ':':
        if (text.compare(at, 3, "://") == 0) {
          match_url_credentials(text, at, context);
        } else {
          match_telegram(text, at, shapes);
          match_assignment(text, at, context);
        }
        break;
      case '=':
        match_assignment(text, at, context);
        break;
      default:
        break;
    }
  }
  if (context.empty()) return shapes;
  shapes.insert(shapes.end(), std::make_move_iterator(context.begin()),
                std::make_move_iterator(context.end()));
  drop_overlaps(shapes);
  return shapes;
}

std::string redact_secrets(std::string_view text) {
  return redact_secrets(text, scan_secrets(text));
}

std::string redact_secrets(std::string_view text, std::span<const SecretFinding> found) {
  if (found.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& secret : found) {
    if (secret.offset < at) continue;
    out.append(text.substr(at, secret.offset - at));
    out += '[';
    out += secret.kind;
    out += ' ';
    out += secret_preview(secret.value);
    out += ']';
    at = secret.offset + secret.value.size();
  }
  out.append(text.substr(at));
  return out;
}

std::vector<SecretFinding> scan_secrets_in(const nlohmann::json& value) {
  std::vector<SecretFinding> found;
  const auto scan = [&found](std::string_view text) {
    for (auto& finding : scan_secrets(text)) found.push_back(std::move(finding));
  };
  // Walked with a list of its own rather than by recursion: arguments may nest deeply. A string
  // member is read with its name, as "name: value", so that {"password": "..."} is an assignment.
  struct Item {
    const nlohmann::json* value;
    std::string_view name;
  };
  std::vector<Item> to_read{{&value, {}}};
  std::string line;
  while (!to_read.empty()) {
    const auto item = to_read.back();
    to_read.pop_back();
    if (item.value->is_string()) {
      const auto& text = item.value->get_ref<const std::string&>();
      if (item.name.empty()) {
        scan(text);
      } else {
        line.assign(item.name);
        line += ": \"";
        line += text;
        line += '"';
        const auto value_at = item.name.size() + 3;
        for (auto& finding : scan_secrets(line)) {
          // The name only gives the value its meaning; what it holds itself is not read.
          if (finding.offset < value_at) continue;
          finding.offset -= value_at;  // offsets are the text's own
          found.push_back(std::move(finding));
        }
      }
    } else if (item.value->is_object()) {
      // Pushed last to first, so that the texts are read in document order.
      for (auto member = item.value->crbegin(); member != item.value->crend(); ++member) {
        to_read.push_back({&*member, std::string_view(member.key())});
      }
    } else if (item.value->is_array()) {
      for (auto element = item.value->crbegin(); element != item.value->crend(); ++element) {
        to_read.push_back({&*element, {}});
      }
    }
  }
  return found;
}

}  // namespace brask::observers::signals
