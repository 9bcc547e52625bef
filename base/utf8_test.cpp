/*
 * Checks the lossy conversion, the fault search and the decoding of a first sequence against byte
 * strings whose ill-formed parts have known lengths.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace oak {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // Some literals are split because a hex escape takes every hex digit after it, so "\xFFb" would
  // be one oversized escape. In the F4 row, 0x90 exceeds the 0x8F limit for the second byte, so
  // the lead fails alone and the other three bytes, none a valid lead, follow one by one.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x8C\xB3 oak", "\xF0\x9F\x8C\xB3 oak"},
      {"a\xFF"
       "b",
       "a" + std::string(R) + "b"},
      // A truncated three-byte sequence is one maximal subpart, so one replacement.
      {"a\xE2\x82"
       "b",
       "a" + std::string(R) + "b"},
      // Overlong and surrogate encodings: every byte stands alone.
      {"\xC0\xAF", std::string(R) + std::string(R)},
      {"\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R)},
      {"\xF4\x90\x80\x80", std::string(R) + std::string(R) + std::string(R) + std::string(R)},
      {"end\xF0\x9F\x8C", "end" + std::string(R)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected);
    // The output must itself be valid, since it joins valid runs with U+FFFD.
    EXPECT_FALSE(find_utf8_fault(to_utf8_lossy(c.input)));
  }
}

TEST(Utf8, FaultPosition) {
  EXPECT_FALSE(find_utf8_fault("valid \xC3\xA9"));
  auto fault = find_utf8_fault(
      "ab\xE2\x82"
      "c");
  // Stops here on an empty result, which must not be dereferenced below.
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->valid_up_to, 2u);
  // E2 82 fits a three-byte sequence but 'c' does not continue it, so the fault spans two bytes.
  EXPECT_EQ(fault->length, 2u);
}

TEST(Utf8, FirstSequenceGivesItsCodePointOrTheIllFormedPart) {
  struct Case {
    std::string_view input;
    std::optional<char32_t> code_point;
    std::size_t length;
  };
  // E2 82 AC decodes as 0x2, then 0x82, then 0x20AC, six bits per continuation byte.
  const Case cases[] = {
      {"ab", U'a', 1},
      {"\xC3\xA9!", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xFF", std::nullopt, 1},
      {"\xE2\x82", std::nullopt, 2},
      {"\xED\xA0\x80", std::nullopt, 1},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    const auto sequence = first_utf8_sequence(c.input);
    EXPECT_EQ(sequence.code_point, c.code_point);
    EXPECT_EQ(sequence.length, c.length);
  }
}

}  // namespace
}  // namespace oak
