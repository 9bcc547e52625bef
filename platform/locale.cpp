/*
 * Reduces raw time zone and locale settings to plain names, working only on the text passed in. A
 * TZ value loses its colon, and an absolute path then takes the same folder search as a link
 * target. Zone names all end in one check that turns empty or unprintable text into nothing, while
 * language tags are held to a narrower ASCII alphabet.
 */
#include "platform/locale.h"

#include "base/utf8.h"

namespace oak::platform {
namespace {

// Valid UTF-8 without control characters: what a zone name or a language tag can be.
bool printable(std::string_view text) {
  if (find_utf8_fault(text)) return false;
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would otherwise be negative and pass for a
    // control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> printable_or_nothing(std::string_view text) {
  if (text.empty() || !printable(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string_view without_colon(std::string_view tz) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  return tz;
}

std::optional<std::string> zone_from_tz(std::string_view tz) {
  tz = without_colon(tz);
  if (tz.starts_with('/')) return zone_from_link(tz);
  return printable_or_nothing(tz);
}

std::optional<std::string> zone_from_link(std::string_view target) {
  constexpr std::string_view FOLDER = "zoneinfo/";
  std::size_t at = target.rfind(FOLDER);
  // Only a whole folder name counts: not "myzoneinfo/".
  while (at != std::string_view::npos && at != 0 && target[at - 1] != '/') {
    // Steps back to an earlier match: "/zoneinfo/myzoneinfo/X" is cut after the first folder,
    // giving "myzoneinfo/X". The at != 0 test keeps at - 1 from wrapping.
    at = target.rfind(FOLDER, at - 1);
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view zone = target.substr(at + FOLDER.size());
  // The same zones, with POSIX or leap-second rules.
  for (const std::string_view variant : {"posix/", "right/"}) {
    if (zone.starts_with(variant)) zone.remove_prefix(variant.size());
  }
  return printable_or_nothing(zone);
}

std::optional<std::string> zone_from_file(std::string_view content) {
  content = content.substr(0, content.find('\n'));
  constexpr std::string_view BLANKS = " \t\r";
  const std::size_t first = content.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return std::nullopt;
  // A non-blank exists by now, so the last one is found too: " UTC " has them at 1 and 3, length
  // 3.
  content = content.substr(first, content.find_last_not_of(BLANKS) - first + 1);
  return printable_or_nothing(content);
}

std::optional<std::string> language_tag(std::string_view locale) {
  // Cutting before the comparison makes "C.UTF-8" count as "C".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag;
  for (const char c : locale) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && c != '_' && c != '-') return std::nullopt;
    tag.push_back(c == '_' ? '-' : c);
  }
  return tag;
}

}  // namespace oak::platform
