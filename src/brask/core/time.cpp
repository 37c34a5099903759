/*
 * Formats and parses RFC 3339 timestamps held as nanosecond UTC time points, and reads the wall
 * and monotonic clocks. Formatting splits a time into its day and the time within that day, then
 * writes the shortest exact fraction. Parsing walks the text with a single cursor, using digits
 * and expect to take fixed-width fields and separators, then checks the ranges and subtracts the
 * offset.
 */
#include "brask/core/time.h"

#include <fmt/format.h>

namespace brask::core {
namespace {

std::string format_rfc3339(Timestamp t, const char* suffix) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before 1970 still lands on its own day and leaves a
  // non-negative remainder for hh_mm_ss.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(t - day)};
  auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto nanos = hms.subseconds().count();
  if (nanos != 0) {
    // Picks 3, 6 or 9 digits: 1,500,000 ns is not a whole number of milliseconds but is a whole
    // number of microseconds, so it is written as .001500.
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += suffix;
  return text;
}

// Reads exactly `width` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t width) {
  // On any failure the cursor stays where it was.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += width;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view choices) {
  // Matches one character from any in choices, so "Tt " accepts T in either case or a space.
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !expect(text, at, "-")) return std::nullopt;
  const auto mo = digits(text, at, 2);
  if (!mo || !expect(text, at, "-")) return std::nullopt;
  const auto d = digits(text, at, 2);
  if (!d || !expect(text, at, "Tt ")) return std::nullopt;
  const auto h = digits(text, at, 2);
  if (!h || !expect(text, at, ":")) return std::nullopt;
  const auto mi = digits(text, at, 2);
  if (!mi || !expect(text, at, ":")) return std::nullopt;
  const auto s = digits(text, at, 2);
  if (!s) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // year_month_day::ok rejects month 0 or 13 and days past the month's end, leap years included;
  // seconds up to 60 pass, so a leap second carries into the next minute when added below.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  // A timestamp counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11. Whole years inside that
  // span, so that no offset takes a time out of it.
  if (*y < kFirstYear || *y > kLastYear) return std::nullopt;

  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
      // Only the first nine digits count, but every digit is consumed so that the offset after the
      // fraction is still found.
      if (count < 9) nanos = nanos * 10 + (text[at] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales the digits read up to nanoseconds: ".5" reads as 5 and then becomes 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  minutes offset{0};
  if (expect(text, at, "Zz")) {
    // UTC
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool behind = text[at] == '-';
    ++at;
    const auto oh = digits(text, at, 2);
    if (!oh || !expect(text, at, ":")) return std::nullopt;
    const auto om = digits(text, at, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // "+05:30" gives 330 minutes, and a local 12:00:00 with that offset becomes 06:30:00 UTC once
    // the offset is subtracted below.
    offset = hours{*oh} + minutes{*om};
    if (behind) offset = -offset;
  } else {
    return std::nullopt;
  }
  // Any text left after the offset rejects the whole string.
  if (at != text.size()) return std::nullopt;

  const auto local = sys_days{date}.time_since_epoch() + hours{*h} + minutes{*mi} + seconds{*s} +
                     nanoseconds{nanos};
  return Timestamp{duration_cast<nanoseconds>(local - offset)};
}

Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339_z(Timestamp t) {
  return format_rfc3339(t, "Z");
}

std::string format_rfc3339_offset(Timestamp t) {
  return format_rfc3339(t, "+00:00");
}

std::chrono::steady_clock::time_point monotonic_now() {
  return std::chrono::steady_clock::now();
}

// A clock set before 1970 reads as the epoch rather than wrapping to a huge unsigned value.
template <typename Unit>
std::uint64_t since_epoch() {
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::uint64_t unix_seconds_now() {
  return since_epoch<std::chrono::seconds>();
}

std::uint64_t unix_millis_now() {
  return since_epoch<std::chrono::milliseconds>();
}

}  // namespace brask::core
