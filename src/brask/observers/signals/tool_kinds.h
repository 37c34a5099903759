#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// What a tool call does to files and whether it runs tests, told from the tool's name and
// arguments. Agent frameworks name their tools differently; the tables in tool_kinds.cpp list the
// usual names, matched without letter case and after any namespace prefix ("mcp__fs__read_file",
// "functions.read_file" and "read_file" are the same tool).
namespace brask::observers::signals {

enum class FileAccess { None, Read, Write };

struct FileCall {
  FileAccess access = FileAccess::None;
  std::string path;  // the path argument as given
};

// A read or write of one file: a file tool with a path argument ("file_path", "path", ...), or an
// editor tool whose "command" is "view" (a read) or "create", "str_replace", "insert" (writes).
FileCall classify_file_call(std::string_view tool, const nlohmann::json& args);

// A call that runs a test suite: a tool named for tests ("run_tests") or a command that starts a
// test runner ("pytest", "cargo test", "npm test", ...).
bool runs_tests(std::string_view tool, const nlohmann::json& args);

// Source code, by the file's extension (documentation and data files are not code).
bool is_code_path(std::string_view path);

}  // namespace brask::observers::signals
