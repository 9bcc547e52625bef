/*
 * Checks the option lookup and the full parse with tables of argument lists, where one column
 * holds either the expected value or the expected error text. The pid rules have no public
 * function of their own, so they are tested through parse_args with an otherwise valid line. The
 * last test covers option order, bytes that are not UTF-8 and which failure is reported first.
 */
#include "watchdog/command_line.h"

#include <gtest/gtest.h>

namespace oak::watchdog {
namespace {

using Args = std::vector<std::string>;

// Only the pid varies, so a failed parse of this line can come from nothing else.
Args full_line(std::string pid) {
  return {"oak_watchdog",    "--pid",          std::move(pid),  "--wanderly-exe",
          "/Games/Wanderly", "--session-id",   "s-1",           "--wanderly-version",
          "0.9.1",           "--launcher-exe", "/Apps/Launcher"};
}

TEST(CommandLine, OptionValue) {
  struct Case {
    Args arguments;
    std::string_view name;
    std::string_view expected;  // the value, or the error's full form
  };
  // The rows with dashes mark the border between a value and a missing one. An empty word is a
  // value, names match by exact case, and "--pid=42" is one word that is never split at the equals
  // sign.
  const Case cases[] = {
      {{"prog"}, "--pid", "--pid is not provided"},
      {{"prog", "--pid"}, "--pid", "--pid has no value"},
      {{"prog", "--pid", "--wanderly-exe", "x"}, "--pid", "--pid has no value"},
      {{"prog", "--pid", "-5"}, "--pid", "-5"},
      {{"prog", "--pid", "-"}, "--pid", "-"},
      {{"prog", "--pid", "--"}, "--pid", "--pid has no value"},
      {{"prog", "--session-id", ""}, "--session-id", ""},
      {{"prog", "--pid", "12", "--pid", "34"}, "--pid", "12"},
      {{"prog", "--pid=42"}, "--pid", "--pid is not provided"},
      {{"prog", "--PID", "42"}, "--pid", "--pid is not provided"},
      {{"prog", "--verbose", "--pid", "7"}, "--pid", "7"},
      // The program path is part of the search.
      {{"--pid", "9"}, "--pid", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto value = option_value(c.arguments, c.name);
    EXPECT_EQ(value ? *value : value.error().full_form(), c.expected);
  }
}

TEST(CommandLine, PidValues) {
  struct Case {
    std::string text;
    std::string_view expected;  // the pid in decimal, or the error's full form
  };
  // 4294967295 is 2^32 - 1, the last value that fits. The same number with leading zeros shows
  // that size counts, not length, and the long run of nines exceeds even 64 bits, so the range
  // check must act before the sum can wrap.
  const Case cases[] = {
      {"42", "42"},
      {"+42", "42"},
      {"007", "7"},
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"00000000004294967295", "4294967295"},
      {"4294967296", "--pid is not a number: number too large to fit in target type"},
      {"99999999999999999999999", "--pid is not a number: number too large to fit in target type"},
      {"", "--pid is not a number: cannot parse integer from empty string"},
      {"-5", "--pid is not a number: invalid digit found in string"},
      {"+", "--pid is not a number: invalid digit found in string"},
      {"-", "--pid is not a number: invalid digit found in string"},
      {"++4", "--pid is not a number: invalid digit found in string"},
      {" 4", "--pid is not a number: invalid digit found in string"},
      {"4 ", "--pid is not a number: invalid digit found in string"},
      {"4a", "--pid is not a number: invalid digit found in string"},
      {"0x10", "--pid is not a number: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto args = parse_args(full_line(c.text));
    EXPECT_EQ(args ? std::to_string(args->pid) : args.error().full_form(), c.expected);
    if (!args) {
      // The short form leaves out the detail after the colon, so it is the same for every bad pid.
      EXPECT_EQ(args.error().short_form(), "--pid is not a number");
    }
  }
}

TEST(CommandLine, ParsesAllFiveInAnyOrderAndStopsAtTheFirstFailure) {
  // The options come in nearly the reverse of the order in which they are read, with an unknown
  // word between them and an empty session id, which is accepted.
  const auto args =
      parse_args({"w", "--launcher-exe", "L", "--verbose", "--session-id", "", "--wanderly-version",
                  "v", "--wanderly-exe", "./rel/W", "--pid", "+0012"});
  ASSERT_TRUE(args);
  // The braces follow the field order of the struct, not the order on the line. The outer
  // parentheses keep the macro from splitting its argument at the commas.
  EXPECT_EQ(*args, (WatchdogArgs{12, "./rel/W", "", "v", "L"}));

  // Paths keep their bytes; the session id and the version are text.
  const auto bytes =
      parse_args({"w", "--pid", "1", "--wanderly-exe", "/d\xff/W", "--session-id", "s\xfe",
                  "--wanderly-version", "v\x80", "--launcher-exe", "/d\xff/L"});
  ASSERT_TRUE(bytes);
  // None of the bytes 0xFF, 0xFE and 0x80 can stand alone in UTF-8. Both paths keep theirs, while
  // the two text fields get U+FFFD in their place.
  EXPECT_EQ(*bytes, (WatchdogArgs{1, "/d\xff/W", "s\uFFFD", "v\uFFFD", "/d\xff/L"}));

  struct Case {
    Args arguments;
    std::string_view error;
  };
  // Later rows get further along the fixed reading order. The row with "x" fails on the pid
  // although four options are missing too, and a session id followed by another option's name is
  // refused instead of taking that name as its value.
  const Case failures[] = {
      {{"w"}, "--pid is not provided"},
      {{"w", "--pid", "x"}, "--pid is not a number: invalid digit found in string"},
      {{"w", "--pid", "1"}, "--wanderly-exe is not provided"},
      {{"w", "--pid", "1", "--wanderly-exe", "W", "--session-id", "--wanderly-version", "v"},
       "--session-id has no value"},
      {{"w", "--pid", "1", "--wanderly-exe", "W", "--session-id", "s", "--wanderly-version", "v"},
       "--launcher-exe is not provided"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto failed = parse_args(c.arguments);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_form(), c.error);
  }
}

}  // namespace
}  // namespace oak::watchdog
