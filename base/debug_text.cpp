#include "base/debug_text.h"

#include <fmt/format.h>

#include <optional>

#include "base/utf8.h"

namespace oak {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the well-formed sequence at the start of `bytes` (which is not empty), or gives
// nothing when it is ill-formed.
std::optional<Decoded> decode_first(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length > bytes.size()) length = bytes.size();
  const auto fault = find_utf8_fault(bytes.substr(0, length));
  if (fault && fault->valid_up_to == 0) return std::nullopt;
  if (length == 1) return Decoded{lead, 1};
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return Decoded{code_point, length};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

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
    const auto decoded = decode_first(text);
    if (!decoded) {
      // Skip the whole maximal invalid sequence, as the lossy conversion does.
      const auto fault = find_utf8_fault(text);
      quoted += "\xEF\xBF\xBD";
      text.remove_prefix(fault->length);
      continue;
    }
    const char32_t c = decoded->code_point;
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
          quoted.append(text.substr(0, decoded->length));
        } else {
          quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    text.remove_prefix(decoded->length);
  }
  quoted += '"';
  return quoted;
}

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = decode_first(text);
    if (!decoded) {
      const auto fault = find_utf8_fault(text);
      for (std::size_t i = 0; i < fault->length; ++i) {
        escaped += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      }
      text.remove_prefix(fault->length);
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (is_control(c)) {
      escaped += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      escaped.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  return escaped;
}

}  // namespace oak
