#include "brask/core/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace brask::core {
namespace {

TEST(SameSecret, MatchesOnlyTheWholeSecret) {
  const std::string secret = "s3cret-Token_0123456789";
  struct Case {
    std::string presented;
    bool same;
  };
  const Case cases[] = {
      {secret, true},
      {secret.substr(0, secret.size() - 1), false},  // a prefix
      {secret + "9", false},                         // one more character
      {secret + secret, false},                      // the secret twice over
      {"x" + secret.substr(1), false},               // the first character differs
      {secret.substr(0, secret.size() - 1) + "8", false},
      {"", false},
      {std::string(secret.size(), '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_secret(c.presented, secret), c.same) << c.presented;
  // An empty secret (no token configured) matches nothing, not even an empty credential.
  EXPECT_FALSE(same_secret("", ""));
  EXPECT_FALSE(same_secret("anything", ""));
}

}  // namespace
}  // namespace brask::core
