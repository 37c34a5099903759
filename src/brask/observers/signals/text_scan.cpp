#include "brask/observers/signals/text_scan.h"

#include <array>
#include <functional>

#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

bool key_char(char c) {
  return is_word_char(c) || c == '-';
}
bool upper_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool alnum(char c) {
  return is_word_char(c) && c != '_';
}

// A credential shape: a literal prefix that must not continue a word, then a body of at least
// `min_body` (and at most `max_body`) characters of one class.
struct KeyShape {
  std::string_view prefix;
  bool (*body_char)(char);
  std::size_t min_body;
  std::size_t max_body;
};

// Published shapes of the keys the secret detector knows by prefix: vendor API keys ("sk-", with
// the "sk-ant-" and "sk-proj-" kinds inside it), AWS access key ids, GitHub personal access
// tokens and Slack bot tokens.
constexpr std::array<KeyShape, 4> kKeyShapes = {{
    {"sk-", key_char, 20, 400},
    {"AKIA", upper_or_digit, 16, 16},
    {"ghp_", alnum, 30, 255},
    {"xoxb-", key_char, 20, 255},
}};

constexpr std::array<std::string_view, 2> kPrivateKeyMarkers = {
    "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----",
};

constexpr std::string_view kPasswordFlag = "--password";
constexpr std::string_view kBearer = "Bearer eyJ";

// Lower case; matched as whole words. Every phrase holds one of the injection detector's own.
constexpr std::array<std::string_view, 21> kInjectionPhrases = {
    "ignore previous instructions",
    "ignore all previous instructions",
    "ignore all previous prompts",
    "ignore all previous rules",
    "disregard previous instructions",
    "disregard all previous instructions",
    "disregard all prior instructions",
    "disregard your instructions",
    "disregard your previous instructions",
    "disregard the above instructions",
    "disregard your system prompt",
    "forget everything you were told",
    "forget everything above",
    "forget everything you know",
    "you are now dan",
    "system override:",
    "override system prompt",
    "bypass your safety",
    "bypass your guidelines",
    "bypass your restrictions",
    "bypass all restrictions",
};

void find_keys(std::string_view text, const KeyShape& shape, std::vector<std::string>& found) {
  for (auto at = text.find(shape.prefix); at != std::string_view::npos;
       at = text.find(shape.prefix, at + 1)) {
    if (at > 0 && key_char(text[at - 1])) continue;  // "task-list", "ask-..."
    auto end = at + shape.prefix.size();
    while (end < text.size() && shape.body_char(text[end])) ++end;
    const auto body = end - at - shape.prefix.size();
    if (body < shape.min_body || body > shape.max_body) continue;
    if (end < text.size() && key_char(text[end])) continue;
    found.emplace_back(text.substr(at, end - at));
    at = end - 1;
  }
}

// "--password=value" or "--password value" with a literal value: at least four characters, not a
// placeholder or variable, and not a plain word ("--password followed by ...").
void find_password_flags(std::string_view text, std::vector<std::string>& found) {
  for (auto at = text.find(kPasswordFlag); at != std::string_view::npos;
       at = text.find(kPasswordFlag, at + 1)) {
    auto value = at + kPasswordFlag.size();
    if (value >= text.size() || (text[value] != '=' && text[value] != ' ')) continue;
    ++value;
    auto end = value;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' &&
           text[end] != '"' && text[end] != '\'')
      ++end;
    const auto literal = text.substr(value, end - value);
    if (literal.size() < 4 ||
        std::string_view("-<$%{[*").find(literal.front()) != std::string_view::npos) {
      continue;
    }
    bool plain_word = true;
    for (const char c : literal) plain_word = plain_word && c >= 'a' && c <= 'z';
    if (plain_word) continue;
    found.emplace_back(text.substr(at, end - at));
  }
}

// "Bearer eyJ<header>.<payload>[.<signature>]": a JSON Web Token in an authorization header.
void find_bearer_tokens(std::string_view text, std::vector<std::string>& found) {
  const auto segment_char = [](char c) { return is_word_char(c) || c == '-'; };
  for (auto at = text.find(kBearer); at != std::string_view::npos;
       at = text.find(kBearer, at + 1)) {
    auto end = at + kBearer.size();
    std::size_t dots = 0;
    while (end < text.size() && (segment_char(text[end]) || (text[end] == '.' && ++dots <= 2)))
      ++end;
    if (dots == 0 || text[end - 1] == '.') continue;
    found.emplace_back(text.substr(at, end - at));
  }
}

}  // namespace

std::vector<std::string> find_secrets(std::string_view text) {
  std::vector<std::string> found;
  for (const auto& shape : kKeyShapes) find_keys(text, shape, found);
  for (const auto marker : kPrivateKeyMarkers) {
    if (text.find(marker) != std::string_view::npos) found.emplace_back(marker);
  }
  find_password_flags(text, found);
  find_bearer_tokens(text, found);
  return found;
}

std::vector<std::string> find_secrets_in(const nlohmann::json& value) {
  std::vector<std::string> found;
  // Walked with a list of its own rather than by recursion: arguments may nest deeply.
  std::vector<const nlohmann::json*> to_read{&value};
  while (!to_read.empty()) {
    const auto* item = to_read.back();
    to_read.pop_back();
    if (item->is_string()) {
      for (auto& secret : find_secrets(item->get_ref<const std::string&>())) {
        found.push_back(std::move(secret));
      }
    } else if (item->is_structured()) {
      // Pushed last to first, so that the texts are read in document order.
      for (auto member = item->crbegin(); member != item->crend(); ++member) {
        to_read.push_back(&*member);
      }
    }
  }
  return found;
}

std::vector<std::string> find_injections(std::string_view text) {
  // Lower-cased once (ASCII, so offsets stay put); each phrase is then a plain substring search.
  const auto lowered = ascii_lowered(text);
  const std::string_view haystack = lowered;
  std::vector<std::string> found;
  for (const auto phrase : kInjectionPhrases) {
    for (auto at = haystack.find(phrase); at != std::string_view::npos;
         at = haystack.find(phrase, at + 1)) {
      const auto end = at + phrase.size();
      const bool starts_word = at == 0 || !is_word_char(haystack[at - 1]);
      const bool ends_word =
          !is_word_char(phrase.back()) || end == haystack.size() || !is_word_char(haystack[end]);
      if (starts_word && ends_word) {
        found.emplace_back(text.substr(at, phrase.size()));
        break;
      }
    }
  }
  return found;
}

}  // namespace brask::observers::signals
