#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// The recorded coding-assistant hook inputs of tests/fixtures/claude_code_hooks, for the test
// binaries that are given their folder as BRASK_HOOK_FIXTURES.
namespace brask::test_support {

inline std::string hook_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRASK_HOOK_FIXTURES) / name);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brask::test_support
