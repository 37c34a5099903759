/*
 * Tests the helpers that read members of a parsed JSON request body: text, optional text, text
 * lists, non-negative counts and clamped numbers. Each helper is given present, absent and
 * ill-typed members, and the expectations pin down what it returns in place of an error: the
 * caller's fallback, an empty optional or an empty list.
 */
#include "brask/server/http/members.h"

#include <gtest/gtest.h>

namespace brask::server::http {
namespace {

using nlohmann::json;

TEST(BodyMembers, TextAndTextListFallBackOnMissingOrIllTypedMembers) {
  const json body = json::parse(R"({"name": "n", "number": 7, "tags": ["a", 1, null, "b", ["c"]],
                                    "tag": "x"})");
  EXPECT_EQ(text_member(body, "name", "d"), "n");
  EXPECT_EQ(text_member(body, "number", "d"), "d");
  EXPECT_EQ(text_member(body, "absent", "d"), "d");
  // A body that is an array and not an object gets the fallback too, even when it contains the
  // member name as a value.
  EXPECT_EQ(text_member(json::array({"name"}), "name", "d"), "d");
  EXPECT_EQ(optional_text_member(body, "name"), "n");
  // An empty string is still a present text, so it stays distinct from the nullopt given for a
  // number or an absent member.
  EXPECT_EQ(optional_text_member(json::parse(R"({"name": ""})"), "name"), "");
  EXPECT_EQ(optional_text_member(body, "number"), std::nullopt);
  EXPECT_EQ(optional_text_member(body, "absent"), std::nullopt);
  // Entries that are not strings are dropped one by one, including null and the nested array,
  // while the order of the rest is kept.
  EXPECT_EQ(text_list_member(body, "tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(text_list_member(body, "tag").empty());
  EXPECT_TRUE(text_list_member(json(42), "tags").empty());
}

TEST(BodyMembers, CountTakesOnlyNonNegativeIntegers) {
  const struct {
    const char* member;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"9100", 9100},
      {"18446744073709551615", 18446744073709551615ULL},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is spliced in as raw JSON text, so "\"7\"" gives a string member and "null" gives
    // a JSON null.
    const auto body = json::parse(std::string(R"({"port": )") + c.member + "}");
    EXPECT_EQ(count_member(body, "port"), c.expected) << c.member;
  }
  EXPECT_EQ(count_member(json::object(), "port"), std::nullopt);
}

TEST(BodyMembers, ClampedTruncatesAndClampsAnyNumber) {
  const struct {
    const char* member;
    std::uint32_t expected;
  } cases[] = {
      {"5", 5},       {"-3", 1},    {"99999999999", 100}, {"7.9", 7},  {"-0.5", 1},
      {"1e300", 100}, {"\"5\"", 9}, {"true", 9},          {"null", 9},
  };
  // The arguments after the name are read here as lower bound 1, upper bound 100 and fallback 9:
  // for example "-3" becomes 1, "7.9" becomes 7, and a string, boolean or null gets 9.
  for (const auto& c : cases) {
    const auto body = json::parse(std::string(R"({"turns": )") + c.member + "}");
    EXPECT_EQ(clamped_member(body, "turns", 1, 100, 9), c.expected) << c.member;
  }
}

}  // namespace
}  // namespace brask::server::http
