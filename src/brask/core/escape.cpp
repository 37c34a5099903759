#include "brask/core/escape.h"

#include <fmt/format.h>

#include "brask/core/unicode.h"

namespace brask::core {
namespace {

// Unicode's own line and paragraph separators and the C1 controls: some terminals and log
// viewers act on them as they do on C0 controls.
bool is_invisible_break(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_control(std::string& out, unsigned char byte, ControlEscape controls) {
  if (controls == ControlEscape::Hex) {
    out += fmt::format("\\x{:02x}", byte);
  } else if (byte == 0) {
    out += "\\0";
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
  }
}

}  // namespace

std::string escape_text(std::string_view text, ControlEscape controls, bool check_utf8) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && check_utf8) {
      const auto next = decode_utf8(text, i);
      if (!next) {
        out += fmt::format("\\x{:02x}", byte);
        // Only one byte is skipped, so the byte after it may still start a valid sequence of its
        // own.
        ++i;
      } else {
        if (is_invisible_break(next->code_point)) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(next->code_point));
        } else {
          out.append(text.substr(i, next->length));
        }
        i += next->length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          append_control(out, byte, controls);
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace brask::core
