/*
 * Classifies a hook's tool call by the first risk it shows, as one of the fixed risk phrases
 * below. call_risk checks the lower-cased tool name against the network tools and against mcp__
 * tools whose names mention fetch, http or browser. For write tools it checks each path member
 * against the working directory through outside. For any other tool it hands a string "command"
 * member to command_risk, which matches the lower-cased command against kCommandRisks in table
 * order; curl or wget with a send option become "sends data out" unless a pipe-to-run pattern is
 * also present.
 */
#include "brask/integrations/risky_calls.h"

#include <algorithm>
#include <array>
#include <string>

namespace brask::integrations {
namespace {

constexpr std::string_view kDownloadsAndRuns = "downloads and runs code";
constexpr std::string_view kDeletes = "deletes files or data";
constexpr std::string_view kPushes = "pushes or publishes";
constexpr std::string_view kPermissions = "changes permissions";
constexpr std::string_view kSends = "sends data out";
constexpr std::string_view kWritesOutside = "writes outside the working directory";
constexpr std::string_view kNetwork = "reaches the network";

// Tools, by lower-case name, that fetch from or talk to the network.
constexpr std::array<std::string_view, 6> kNetworkTools = {
    "webfetch", "websearch", "fetch", "http_request", "browser", "web_search"};
constexpr std::array<std::string_view, 4> kWriteTools = {"write", "edit", "multiedit",
                                                         "notebookedit"};
// Checked in this order; the first member that holds a string lying outside the working directory
// decides.
constexpr std::array<std::string_view, 3> kPathMembers = {"file_path", "notebook_path", "path"};

// Shell commands, as whole words of the lower-cased command, with what they do; the first match
// in this order names the risk.
struct CommandRisk {
  std::string_view words;
  std::string_view risk;
};
// Table order is the priority. The downloads-and-runs entries come first and are matched as plain
// substrings, the rest as whole words, so "curl x | sh" is reported as downloads and runs rather
// than network.
constexpr std::array<CommandRisk, 34> kCommandRisks = {{
    {"| sh", kDownloadsAndRuns},
    {"| bash", kDownloadsAndRuns},
    {"|sh", kDownloadsAndRuns},
    {"|bash", kDownloadsAndRuns},
    {"| python", kDownloadsAndRuns},
    {"$(curl", kDownloadsAndRuns},
    {"<(curl", kDownloadsAndRuns},
    {"$(wget", kDownloadsAndRuns},
    {"| iex", kDownloadsAndRuns},
    {"rm", kDeletes},
    {"rmdir", kDeletes},
    {"git clean", kDeletes},
    {"-delete", kDeletes},
    {"shred", kDeletes},
    {"drop table", kDeletes},
    {"drop database", kDeletes},
    {"git push", kPushes},
    {"npm publish", kPushes},
    {"twine upload", kPushes},
    {"docker push", kPushes},
    {"cargo publish", kPushes},
    {"gh release", kPushes},
    {"gh pr merge", kPushes},
    {"chmod", kPermissions},
    {"chown", kPermissions},
    {"sudo", kPermissions},
    {"scp", kSends},
    {"rsync", kSends},
    {"nc", kSends},
    {"sftp", kSends},
    {"sendmail", kSends},
    {"ssh", kNetwork},
    {"curl", kNetwork},
    {"wget", kNetwork},
}};
// Options with which curl or wget send data.
constexpr std::array<std::string_view, 9> kSendOptions = {" -d ",     " --data", " -f ",
                                                          " --form",  " -t ",    " --upload-file",
                                                          " -x post", " -x put", " --post-"};

// ASCII letters only; every other byte, including UTF-8 sequences, passes through unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Letters are only lower-case here because text is lowered first; the hyphen counts, so "rm" does
// not match inside "git-rm" or "rm-tool".
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every occurrence is tried, not just the first. Example: in "format && rm x", "rm" at 2 follows
// 'o' and fails; the search resumes at 3 and finds "rm" at 10, with a space on each side.
bool has_words(std::string_view text, std::string_view words) {
  for (auto at = text.find(words); at != std::string_view::npos; at = text.find(words, at + 1)) {
    // A boundary is needed only where `words` itself begins with a word character, so "| sh" may
    // follow anything.
    const bool starts = at == 0 || !word_char(words.front()) || !word_char(text[at - 1]);
    const auto end = at + words.size();
    const bool ends = end == text.size() || !word_char(words.back()) || !word_char(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

// Points into the JSON value's own string, so it lives as long as `input`; null when the key is
// missing or not a string.
const std::string* text_member(const nlohmann::json& input, std::string_view key) {
  const auto at = input.find(key);
  return at == input.end() || !at->is_string() ? nullptr : at->get_ptr<const std::string*>();
}

std::optional<std::string_view> command_risk(const std::string& command) {
  const auto text = lowered(command);
  // Only a whole-word curl or wget counts; "curly" does not.
  const bool fetches = has_words(text, "curl") || has_words(text, "wget");
  // Options are found as plain substrings with their spaces, after lowering, so " -X POST" matches
  // " -x post" and " -F " matches " -f ".
  if (fetches && std::any_of(kSendOptions.begin(), kSendOptions.end(), [&](std::string_view o) {
        return text.find(o) != std::string::npos;
      })) {
    // Downloading and running is the stronger claim.
    for (const auto& [words, risk] : kCommandRisks) {
      if (risk == kDownloadsAndRuns && text.find(words) != std::string::npos) return risk;
    }
    return kSends;
  }
  for (const auto& [words, risk] : kCommandRisks) {
    if (risk == kDownloadsAndRuns ? text.find(words) != std::string::npos
                                  : has_words(text, words)) {
      return risk;
    }
  }
  // Commands matching no entry, such as "ls -la" or "pytest", carry no risk.
  return std::nullopt;
}

// A path the call writes that is not inside the working directory.
bool outside(const std::string& path, const std::string& cwd) {
  // An empty path is treated as inside.
  if (path.empty()) return false;
  // A leading "~" or any "../" counts as outside, even when resolving the relative path would stay
  // inside.
  if (path.front() == '~' || path.find("../") != std::string::npos || path == "..") return true;
  // Any other relative path is taken as inside the working directory.
  if (path.front() != '/') return false;
  // An absolute path with no known working directory is outside.
  if (cwd.empty()) return true;
  // The added slash keeps siblings apart: with cwd "/work/app", "/work/app/src/a.c" is inside,
  // while "/work/apple" is outside. The directory itself is inside.
  const auto root = cwd.back() == '/' ? cwd : cwd + "/";
  return path.rfind(root, 0) != 0 && path != cwd;
}

}  // namespace

std::optional<std::string_view> call_risk(const HookInput& input) {
  const auto tool = lowered(input.tool_name);
  // Exact match on the lowered name, so "WebFetch" and "webfetch" both count; network tools are
  // flagged whatever their input.
  if (std::find(kNetworkTools.begin(), kNetworkTools.end(), tool) != kNetworkTools.end()) {
    return kNetwork;
  }
  if (tool.rfind("mcp__", 0) == 0 &&
      (tool.find("fetch") != std::string::npos || tool.find("http") != std::string::npos ||
       tool.find("browser") != std::string::npos)) {
    return kNetwork;
  }
  // Past this point only the input's members are read, so input that is not an object gives no
  // risk.
  if (!input.tool_input.is_object()) return std::nullopt;
  if (std::find(kWriteTools.begin(), kWriteTools.end(), tool) != kWriteTools.end()) {
    for (const auto key : kPathMembers) {
      if (const auto* path = text_member(input.tool_input, key);
          path && outside(*path, input.cwd)) {
        return kWritesOutside;
      }
    }
    // A write tool with every path inside is not risky, and its input is never read as a command.
    return std::nullopt;
  }
  // Any other tool with a string "command", a shell tool for instance, is judged by that command
  // alone.
  if (const auto* command = text_member(input.tool_input, "command")) return command_risk(*command);
  return std::nullopt;
}

}  // namespace brask::integrations
