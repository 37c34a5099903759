#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brask::core {

// How the control characters other than \n, \r and \t are written.
enum class ControlEscape : std::uint8_t {
  Braced,  // \u{1b}, and \0 for the null character: the text form of records
  Hex,     // \x1b: log fields
};

// The one string escaper: `text` with the backslash, the double quote, \n, \r, \t and every other
// control character escaped (as `controls` says), without the surrounding quotes. With
// `check_utf8`, bytes that are not UTF-8 are written \xNN and Unicode's invisible line breaks (C1
// controls, U+2028, U+2029) \uNNNN, so that nothing in the result can break a line; otherwise
// bytes from 0x80 up are kept as they are.
std::string escape_text(std::string_view text, ControlEscape controls, bool check_utf8 = false);

}  // namespace brask::core
