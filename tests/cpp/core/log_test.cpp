#include "brask/core/log.h"

#include <gtest/gtest.h>

#include <string>

namespace brask::core {
namespace {

TEST(LogValue, EscapesQuotesAndCuts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"fix the bug", R"("fix the bug")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\tmp)", R"(C:\\tmp)"},
      // A newline cannot start a forged line, nor a carriage return overwrite this one.
      {"x\n2025-01-01T00:00:00Z  INFO brask_server: forged",
       R"("x\n2025-01-01T00:00:00Z  INFO brask_server: forged")"},
      {"a\rb\tc", R"(a\rb\tc)"},
      {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
      {std::string("nul\0in", 6), R"(nul\x00in)"},
      // Unicode's line breaks and C1 controls are escaped; other text is kept as it is.
      {"a\u2028b\u0085c", R"(a\u2028b\u0085c)"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      // Bytes that are not UTF-8 are written as escapes.
      {"bad\xff\xc3(", R"(bad\xff\xc3()"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value(c.text), c.expected) << c.text;
}

TEST(LogValue, LongTextIsCutOnACharacterBoundaryAndSaysSo) {
  const std::string long_text = "\u00e9" + std::string(2 * kLogValueMaxBytes, 'x');
  const auto logged = log_value(long_text);
  const std::string kept = "\u00e9" + std::string(kLogValueMaxBytes - 2, 'x');
  EXPECT_EQ(logged,
            "\"" + kept + "... (cut, " + std::to_string(long_text.size()) + " bytes in all)\"");
  // Cut inside a two-byte character: the character goes whole.
  const std::string split = std::string(kLogValueMaxBytes - 1, 'x') + "\u00e9";
  EXPECT_EQ(log_value(split), "\"" + std::string(kLogValueMaxBytes - 1, 'x') + "... (cut, " +
                                  std::to_string(split.size()) + " bytes in all)\"");
  EXPECT_EQ(log_value(std::string(kLogValueMaxBytes, 'x')), std::string(kLogValueMaxBytes, 'x'));
}

}  // namespace
}  // namespace brask::core
