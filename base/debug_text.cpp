#include "base/debug_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace oak {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The bidirectional embeddings and overrides (U+202A to U+202E) and isolates (U+2066 to U+2069):
// each changes the order in which the text after it is displayed, so a line holding one shows in
// another order than it is written.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_printable(char32_t c) {
  if (is_control(c)) return false;
  if (c < 0xAD) return true;
  return !(c == 0xAD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB));
}

}  // namespace

std::string quote_debug(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    const auto sequence = first_utf8_sequence(text);
    if (!sequence.code_point) {
      // Skip the whole maximal invalid sequence, as the lossy conversion does.
      quoted += "\xEF\xBF\xBD";
      text.remove_prefix(sequence.length);
      continue;
    }
    const char32_t c = *sequence.code_point;
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\0':
        quoted += "\\0";
        break;
      default:
        if (is_printable(c)) {
          quoted.append(text.substr(0, sequence.length));
        } else {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    text.remove_prefix(sequence.length);
  }
  quoted += '"';
  return quoted;
}

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const auto sequence = first_utf8_sequence(text);
    if (!sequence.code_point) {
      for (std::size_t i = 0; i < sequence.length; ++i) {
        escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      }
      text.remove_prefix(sequence.length);
      continue;
    }
    const char32_t c = *sequence.code_point;
    if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (is_control(c) || is_bidi_control(c)) {
      escaped += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      escaped.append(text.substr(0, sequence.length));
    }
    text.remove_prefix(sequence.length);
  }
  return escaped;
}

}  // namespace oak
