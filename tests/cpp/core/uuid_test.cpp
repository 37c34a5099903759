#include "brask/core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace brask::core {
namespace {

TEST(Uuid, RandomBytesBecomeVersionFourWithTheStandardVariant) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(Uuid::v4_from_random(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v4_from_random({}).to_string(), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, BothSourcesGiveDistinctVersionFourIds) {
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto secure = Uuid::new_v4_secure();
    ASSERT_TRUE(secure) << secure.error().message();
    for (const auto& text : {secure->to_string(), Uuid::new_v4().to_string()}) {
      EXPECT_TRUE(std::regex_match(text, v4)) << text;
      EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    }
  }
}

}  // namespace
}  // namespace brask::core
