#include <string>

#include <gtest/gtest.h>

#include "brask/store/store.h"

namespace brask::store {
namespace {

TEST(DatabaseUrl, PicksTheBackendByScheme) {
  EXPECT_TRUE(is_database_url("postgresql://u@h/db"));
  EXPECT_TRUE(is_database_url("postgres://h"));
  EXPECT_FALSE(is_database_url("store.db"));
  EXPECT_FALSE(is_database_url("./postgresql://x"));
  EXPECT_FALSE(is_database_url("mysql://h/db"));
}

TEST(DatabaseUrl, ShowsNoPassword) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u@h:5432/db"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgresql://h", "postgresql://h"},
      // A password holding '@' or ':' is cut at the last '@' of the host part.
      {"postgresql://u:p@ss:w@h/db", "postgresql://u@h/db"},
      {"postgres://u:secret@h1:1,h2:2/db?sslmode=require",
       "postgres://u@h1:1,h2:2/db?sslmode=require"},
      // As a parameter, first, in the middle or alone.
      {"postgresql://h/db?password=secret&sslmode=require", "postgresql://h/db?sslmode=require"},
      {"postgresql://h/db?a=1&password=secret&b=2", "postgresql://h/db?a=1&b=2"},
      {"postgresql://h/db?password=secret", "postgresql://h/db"},
      {"postgresql://u:secret@h?password=other#frag", "postgresql://u@h#frag"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_password(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace brask::store
