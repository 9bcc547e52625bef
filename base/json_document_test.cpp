/*
 * Checks the document builder by parsing short texts and looking at the tree, the failure state
 * and the order of the hooks. A recording subclass turns each hook call into a line of text, so
 * one vector comparison covers both nesting and order. Each parse gets a new builder, because
 * parse resets nothing left by an earlier run.
 */
#include "base/json_document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oak {
namespace {

// Records what a reader is told while the document is built.
class Recorder final : public JsonDocumentBuilder {
 public:
  using JsonDocumentBuilder::JsonDocumentBuilder;
  std::vector<std::string> events;

 protected:
  // A null parent marks the root, whose key is still empty because no name has been read.
  void opened(const json* parent, const json& container) override {
    events.push_back(fmt::format("open {} in {} as '{}'", container.type_name(),
                                 parent ? parent->type_name() : "nothing", current_key()));
  }
  void closed() override { events.push_back("close"); }
  void repeated(std::string_view name) override {
    events.push_back(fmt::format("repeat {}", name));
  }
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDocument, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
  Recorder at_limit(3);
  EXPECT_TRUE(at_limit.parse(nested(3)));
  EXPECT_EQ(at_limit.root().dump(), "[[[]]]");
  EXPECT_FALSE(at_limit.too_deep());

  // The fourth '[' finds three containers open and stops the parse from inside the handler, so
  // parse_error is not called and failure stays empty.
  Recorder beyond(3);
  EXPECT_FALSE(beyond.parse(nested(4)));
  EXPECT_TRUE(beyond.too_deep());
  EXPECT_FALSE(beyond.failure());
}

TEST(JsonDocument, ARepeatedNameIsReportedAndTheLastValueWins) {
  Recorder reader(8);
  // The inner "a" does not clash with the outer one, since only the innermost open object is
  // searched. "repeat a" precedes the array's "open" because the name is checked before its value
  // arrives.
  ASSERT_TRUE(reader.parse(R"({"a": 1, "b": {"a": 2, "a": []}, "a": 3})"));
  EXPECT_EQ(reader.root().dump(), R"({"a":3,"b":{"a":[]}})");
  EXPECT_EQ(reader.events, (std::vector<std::string>{
                               "open object in nothing as ''",
                               "open object in object as 'b'",
                               "repeat a",
                               "open array in object as 'a'",
                               "close",
                               "close",
                               "repeat a",
                               "close",
                           }));
}

TEST(JsonDocument, AnIntegerBeyond64BitsIsNotedAndFloatsAreNot) {
  struct Case {
    std::string_view text;
    std::string_view inexact;
  };
  // The first row holds the 64-bit extremes, which still fit; the third has two oversized
  // integers, of which the first is kept.
  const Case cases[] = {
      {"[18446744073709551615, -9223372036854775808]", ""},
      {"[1.5, 1e30, 2E3, 100000000000000000000.0]", ""},
      {"[1, 18446744073709551616, -99999999999999999999]", "18446744073709551616"},
      {"[-9223372036854775809]", "-9223372036854775809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder reader(8);
    ASSERT_TRUE(reader.parse(c.text));
    EXPECT_EQ(reader.inexact_integer(), c.inexact);
  }
}

TEST(JsonDocument, TheParsersErrorIsKeptNotThrown) {
  struct Case {
    std::string_view text;
    bool names_position;
  };
  const Case cases[] = {
      {R"({"a": })", true},
      {"[1] 2", true},
      {"", true},
      {"[1e999]", false},  // out of range for a double
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder reader(8);
    EXPECT_FALSE(reader.parse(c.text));
    // Stops here when empty, as the lines below dereference it.
    ASSERT_TRUE(reader.failure());
    EXPECT_TRUE(reader.failure()->what.starts_with("[json.exception."));
    EXPECT_EQ(reader.failure()->names_position, c.names_position);
  }
}

}  // namespace
}  // namespace oak
