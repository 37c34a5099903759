#include "brask/observers/signals/tool_kinds.h"

#include <algorithm>
#include <array>

#include "brask/observers/signals/text_match.h"

namespace brask::observers::signals {
namespace {

constexpr std::array<std::string_view, 10> kReadTools = {
    "read",      "read_file", "readfile",          "file_read",      "view",
    "view_file", "open_file", "get_file_contents", "read_text_file", "cat",
};

constexpr std::array<std::string_view, 16> kWriteTools = {
    "write",       "write_file", "writefile",   "file_write",   "create_file", "edit",
    "edit_file",   "multiedit",  "multi_edit",  "str_replace",  "replace",     "insert",
    "apply_patch", "patch",      "append_file", "notebookedit",
};

// Editor tools that take a sub-command beside the path.
constexpr std::array<std::string_view, 1> kEditorReadCommands = {"view"};
constexpr std::array<std::string_view, 3> kEditorWriteCommands = {"create", "str_replace",
                                                                  "insert"};

constexpr std::array<std::string_view, 9> kPathMembers = {
    "file_path",   "path",          "filepath",      "filename",      "file",
    "target_file", "absolute_path", "relative_path", "notebook_path",
};

// Matched as whole words in the tool's name or in its arguments' text.
constexpr std::array<std::string_view, 26> kTestCommands = {
    "pytest",   "py.test",     "unittest",     "nose2",     "cargo test", "cargo nextest",
    "go test",  "npm test",    "npm run test", "yarn test", "pnpm test",  "bun test",
    "jest",     "vitest",      "mocha",        "ctest",     "make test",  "make check",
    "mvn test", "gradle test", "gradlew test", "rspec",     "phpunit",    "dotnet test",
    "mix test", "swift test",
};
constexpr std::array<std::string_view, 4> kTestToolNames = {"test", "tests", "run_tests",
                                                            "run_test"};

constexpr std::array<std::string_view, 40> kCodeExtensions = {
    ".py",   ".pyi", ".js",  ".jsx",   ".ts",    ".tsx", ".mjs", ".cjs", ".go",     ".rs",
    ".java", ".kt",  ".kts", ".scala", ".c",     ".h",   ".cc",  ".cpp", ".cxx",    ".hpp",
    ".hh",   ".cs",  ".rb",  ".php",   ".swift", ".m",   ".mm",  ".sh",  ".bash",   ".lua",
    ".dart", ".ex",  ".exs", ".erl",   ".hs",    ".ml",  ".clj", ".vue", ".svelte", ".sql",
};

// The tool's own name: lower case, after the last namespace separator.
std::string base_name(std::string_view tool) {
  std::size_t cut = 0;
  for (const std::string_view separator : {"__", ".", "/", ":"}) {
    const auto at = tool.rfind(separator);
    if (at != std::string_view::npos) cut = std::max(cut, at + separator.size());
  }
  return ascii_lowered(tool.substr(std::min(cut, tool.size())));
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

const std::string* string_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto at = args.find(key);
  return (at == args.end() || !at->is_string()) ? nullptr : at->get_ptr<const std::string*>();
}

const std::string* path_of(const nlohmann::json& args) {
  for (const auto key : kPathMembers) {
    if (const auto* path = string_member(args, key); path != nullptr && !path->empty()) return path;
  }
  return nullptr;
}

}  // namespace

FileCall classify_file_call(std::string_view tool, const nlohmann::json& args) {
  const auto* path = path_of(args);
  if (path == nullptr) return {};
  FileAccess access = FileAccess::None;
  if (const auto* command = string_member(args, "command")) {
    const auto lowered = ascii_lowered(*command);
    if (listed(kEditorReadCommands, lowered)) access = FileAccess::Read;
    if (listed(kEditorWriteCommands, lowered)) access = FileAccess::Write;
  }
  if (access == FileAccess::None) {
    const auto name = base_name(tool);
    if (listed(kReadTools, name)) access = FileAccess::Read;
    if (listed(kWriteTools, name)) access = FileAccess::Write;
  }
  if (access == FileAccess::None) return {};
  return {access, *path};
}

bool runs_tests(std::string_view tool, const nlohmann::json& args) {
  const auto name = base_name(tool);
  if (listed(kTestToolNames, name)) return true;
  const auto text = args.is_string()
                        ? args.get<std::string>()
                        : args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::any_of(kTestCommands.begin(), kTestCommands.end(), [&](std::string_view command) {
    return contains_words(text, command) || contains_words(name, command);
  });
}

bool is_code_path(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  return listed(kCodeExtensions, ascii_lowered(path.substr(dot)));
}

}  // namespace brask::observers::signals
