#include "base/debug_text.h"

#include <gtest/gtest.h>

namespace oak {
namespace {

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"--skip-analytics", R"("--skip-analytics")"},
      {"say \"hi\" \\ 'you'", R"("say \"hi\" \\ 'you'")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      // C1 controls, then the first printable character after them.
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{9f}\xC2\xA0\""},
      // Soft hyphen, Arabic letter mark, Mongolian vowel separator.
      {"\xC2\xAD\xD8\x9C\xE1\xA0\x8E", R"("\u{ad}\u{61c}\u{180e}")"},
      // Zero-width space and right-to-left mark; U+2010 (hyphen) right after them is printable.
      {"\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\x90", "\"\\u{200b}\\u{200f}\xE2\x80\x90\""},
      // Line separator to right-to-left override; U+202F is printable.
      {"\xE2\x80\xA8\xE2\x80\xAE\xE2\x80\xAF", "\"\\u{2028}\\u{202e}\xE2\x80\xAF\""},
      // Word joiner to invisible plus; U+2065 is unassigned and counts as printable.
      {"\xE2\x81\xA0\xE2\x81\xA4\xE2\x81\xA5", "\"\\u{2060}\\u{2064}\xE2\x81\xA5\""},
      {"\xE2\x81\xA6\xE2\x81\xAF", R"("\u{2066}\u{206f}")"},
      {"\xEF\xBB\xBF\xEF\xBF\xB9\xEF\xBF\xBB\xEF\xBF\xBC",
       "\"\\u{feff}\\u{fff9}\\u{fffb}\xEF\xBF\xBC\""},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x8C\xB3", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x8C\xB3\""},
      // Not UTF-8: each maximal invalid sequence becomes one U+FFFD.
      {"a\xFF\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(quote_debug(c.input), c.expected);
  }
}

TEST(DebugText, EscapesControlsForOneLogLine) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      // Ordinary text, quotes, backslashes and non-ASCII stay as they are.
      {R"(C:\path "quoted" 'x' {})", R"(C:\path "quoted" 'x' {})"},
      {"gr\xC3\xBC\xC3\x9F \xF0\x9F\x8C\xB3 \xE2\x80\x8B",
       "gr\xC3\xBC\xC3\x9F \xF0\x9F\x8C\xB3 \xE2\x80\x8B"},
      {"abc\n[2026-12-16T00:00:00Z ERROR oak_watchdog] forged",
       R"(abc\n[2026-12-16T00:00:00Z ERROR oak_watchdog] forged)"},
      {"\t\r\n", R"(\t\r\n)"},
      {std::string_view("\0\x01\x1F\x7F", 4), R"(\u0000\u0001\u001f\u007f)"},
      {"\x1b[31mred\x1b[0m", R"(\u001b[31mred\u001b[0m)"},
      // C1 controls (NEL and the 8-bit CSI), then the first printable character after them.
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u0085\\u009b\\u009f\xC2\xA0"},
      // The bidirectional embeddings, overrides (U+202A to U+202E) and isolates (U+2066 to
      // U+2069), which reorder what follows them on display; their neighbours U+2029, U+202F,
      // U+2065 and U+206A stay.
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       R"(\u202a\u202b\u202c\u202d\u202e)"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", R"(\u2066\u2067\u2068\u2069)"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // An override that would show "gpj.exe" as "exe.jpg".
      {"session \xE2\x80\xAE"
       "gpj.exe",
       R"(session \u202egpj.exe)"},
      // Not UTF-8: each byte of an invalid sequence is shown by its value, so a lone 0x9B cannot
      // act as a CSI on an 8-bit terminal.
      {"a\x9B\xFF\xE2\x82z", R"(a\x9b\xff\xe2\x82z)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(escape_controls(c.input), c.expected);
  }
}

}  // namespace
}  // namespace oak
