/*
 * Checks the record writer and reader against fixed tables of records and JSON texts: what is
 * written, what comes back, what is refused, and how damaged text is handled. Most tests loop over
 * a local table and put the row's name or text into a SCOPED_TRACE, so a failure names its row.
 * Records go through `text_of` to become text, and `read_message` turns that text back into a
 * record to compare with the expected one. The tests share only constants and small builders and
 * keep no state between them, so they can run in any order.
 */
#include "tracking/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace oak::tracking {
namespace {

// 2024-02-29T12:34:56.5Z
constexpr DateTime TIME{1709210096, 500'000'000, 0};
constexpr std::string_view TIME_TEXT = "2024-02-29T12:34:56.5Z";

// Writes a record that the caller expects to be writable. A failure is reported with EXPECT,
// because the ASSERT macros need a function returning void. The caller then gets an empty text and
// goes on, so its own comparison usually fails as well.
std::string text_of(const Message& message) {
  auto text = write_message(message);
  EXPECT_TRUE(text.has_value()) << text.error().text;
  return text.value_or("");
}

// The optional members stay unset, the timestamp among them. Such a record can be written, but its
// text cannot be read back, so tests that read use `track_both_at` instead.
Track track_both() {
  // nlohmann/json turns a brace list into an object when each element is a two-item list starting
  // with a string, and otherwise into an array. `{{"k", 1}}` is therefore {"k":1}, while a list
  // such as {1, 2.5} stays an array. The tables below rely on this throughout.
  return Track{.user = Both{"u-1", "a-1"}, .event = "APP_START", .properties = {{"k", 1}}};
}

// The same record with a timestamp, which is what makes it readable again. It comes back with
// UserId as its identity and "a-1" under "anonymousId" in `extra`, not as Both.
Track track_both_at(DateTime time) {
  Track track = track_both();
  track.timestamp = time;
  return track;
}

// Builds arrays nested `levels` deep, the innermost one empty: 3 gives [[[]]]. The loop starts at
// 1 because the starting value is already one level, so 0 gives the same as 1. Json::array is
// called by name so that each pass surely wraps the value instead of copying or moving it as it
// is.
Json nested_arrays(std::size_t levels) {
  Json value = Json::array();
  for (std::size_t i = 1; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

// Whole texts are compared, so member order, spacing and number format are all fixed here, not
// just the meaning of the JSON.
TEST(Message, WritesExactTexts) {
  struct Case {
    const char* name;
    Message message;
    std::string_view text;
  };
  // The rows show which order belongs to whom. Members inside a JSON value are sorted, so traits
  // given as b, a come out as a, b. Extras are sorted by byte, so "Zeta" (0x5A) precedes "alpha"
  // (0x61) and "zeta" (0x7A). An unset context is left out, but a null in `extra` or in an own
  // field is written as null. In the number row NaN becomes null, since JSON has no such number,
  // and 1.0 keeps its fraction. Byte 0x7F passes unescaped, and sits in an ordinary literal
  // because a raw one would not interpret the escape.
  const Case cases[] = {
      {"track with both ids and nothing optional", track_both(),
       R"({"userId":"u-1","anonymousId":"a-1","event":"APP_START","properties":{"k":1}})"},
      {"identify with every member",
       Identify{.user = AnonymousId{"a-2"},
                .traits = {{"b", 2}, {"a", "x"}},
                .timestamp = TIME,
                .context = Json{{"direct", true}},
                .integrations = Json{{"All", false}},
                .extra = {{"zeta", 1}, {"Zeta", 2}, {"alpha", nullptr}}},
       R"({"anonymousId":"a-2","traits":{"a":"x","b":2},"timestamp":"2024-02-29T12:34:56.5Z",)"
       R"("context":{"direct":true},"integrations":{"All":false},)"
       R"("Zeta":2,"alpha":null,"zeta":1})"},
      {"page", Page{.user = UserId{"u"}, .name = "Home", .properties = Json::object()},
       R"({"userId":"u","name":"Home","properties":{}})"},
      {"screen", Screen{.user = UserId{"u"}, .name = "Menu", .properties = nullptr},
       R"({"userId":"u","name":"Menu","properties":null})"},
      {"group", Group{.user = UserId{"u"}, .group_id = "g", .traits = {{"n", 1}}},
       R"({"userId":"u","groupId":"g","traits":{"n":1}})"},
      {"alias", Alias{.user = UserId{"u"}, .previous_id = "p", .timestamp = TIME},
       R"({"userId":"u","previousId":"p","timestamp":"2024-02-29T12:34:56.5Z"})"},
      {"empty batch", Batch{}, R"({"batch":[]})"},
      {"batch with entries, context, integrations and extra",
       Batch{.batch = {track_both(), Alias{.user = AnonymousId{"a"}, .previous_id = "p"}},
             .context = Json{{"direct", true}},
             .integrations = Json::object(),
             .extra = {{"sentAt", "now"}}},
       R"({"batch":[{"type":"track","userId":"u-1","anonymousId":"a-1","event":"APP_START",)"
       R"("properties":{"k":1}},{"type":"alias","anonymousId":"a","previousId":"p"}],)"
       R"("context":{"direct":true},"integrations":{},"sentAt":"now"})"},
      {"string escaping and UTF-8 passed through",
       Track{.user = UserId{"\"q\" \\ /"},
             .event = "tab\tnl\ncr\rbs\bff\f\x01\x1f\x7f",
             .properties = {{"\xc3\xa9", "\xf0\x9f\x98\x80"}}},
       R"({"userId":"\"q\" \\ /","event":"tab\tnl\ncr\rbs\bff\f\u0001\u001f)"
       "\x7f"
       R"(","properties":{"é":"😀"}})"},
      {"numbers",
       Track{.user = UserId{"u"},
             .event = "n",
             .properties = Json::array({std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::uint64_t>::max(), 0.1, 1.0, -0.0,
                                        1e300, 2.5e-8, std::nan(""), true})},
       R"({"userId":"u","event":"n","properties":[-9223372036854775808,)"
       R"(18446744073709551615,0.1,1.0,-0.0,1e+300,2.5e-08,null,true]})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of(row.message), row.text);
  }
}

// Calls the entry writer directly, without a batch around it, so each kind's type name is checked
// on its own.
TEST(Message, BatchEntryStartsWithItsType) {
  struct Case {
    BatchMessage message;
    std::string_view text;
  };
  // Own fields that were never set still appear: a default Json is null, so Identify without
  // traits gives "traits":null. Alias has no JSON field of its own and ends after "previousId".
  const Case cases[] = {
      {track_both(), R"({"type":"track","userId":"u-1","anonymousId":"a-1","event":"APP_START",)"
                     R"("properties":{"k":1}})"},
      {Identify{.user = UserId{"u"}}, R"({"type":"identify","userId":"u","traits":null})"},
      {Page{.user = UserId{"u"}, .name = "n"},
       R"({"type":"page","userId":"u","name":"n","properties":null})"},
      {Screen{.user = UserId{"u"}, .name = "n"},
       R"({"type":"screen","userId":"u","name":"n","properties":null})"},
      {Group{.user = UserId{"u"}, .group_id = "g"},
       R"({"type":"group","userId":"u","groupId":"g","traits":null})"},
      {Alias{.user = UserId{"u"}, .previous_id = "p"},
       R"({"type":"alias","userId":"u","previousId":"p"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    // The writer appends, so each row needs a fresh string; a shared one would still hold the
    // texts of the rows before.
    std::string text;
    const auto written = write_batch_message_to(text, row.message);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    EXPECT_EQ(text, row.text);
  }
}

// One buffer goes through a success, a failure and another success, so the checks also show that a
// failed call leaves it fit for further appends.
TEST(Message, WriteToAppendsAndLeavesTheBufferAloneOnFailure) {
  // Starts with text in the buffer, so that overwriting can be told apart from appending.
  std::string out = "prefix:";
  ASSERT_TRUE(write_message_to(out, Batch{}).has_value());
  EXPECT_EQ(out, R"(prefix:{"batch":[]})");

  // The first entry is writable and the second is not, as an offset of 30 seconds is no whole
  // number of minutes. The failure thus comes after a good entry, which is the case where half a
  // batch could be left in the buffer.
  Batch bad{.batch = {track_both(), Track{.user = UserId{"u"}, .timestamp = DateTime{0, 0, 30}}}};
  const auto failed = write_message_to(out, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(out, R"(prefix:{"batch":[]})");

  // The new text follows directly on the old one. The writer puts no separator between them, so a
  // caller that needs one has to add it.
  ASSERT_TRUE(write_batch_message_to(out, Alias{.user = UserId{"u"}, .previous_id = "p"}));
  EXPECT_EQ(out, R"(prefix:{"batch":[]}{"type":"alias","userId":"u","previousId":"p"})");
}

// Records that read back as they were, and whose texts are written again byte for byte.
TEST(Message, RoundTrips) {
  // Values that are easily lost on the way through text: an unsigned number above the signed
  // 64-bit range, the smallest positive double, a float with a whole value, a control character,
  // and empty containers.
  Json properties = {{"int", -5},
                     {"big", std::numeric_limits<std::uint64_t>::max()},
                     {"float", 1.0},
                     {"tiny", 5e-324},
                     {"text", "line\nbreak \u00e9 \\ \"\x01"},
                     {"list", {nullptr, false, Json::object(), Json::array()}}};
  // Only records that the reader does not take for something else belong here. Each one outside a
  // batch has a timestamp, Screen and Group occur only as batch entries, where "type" names them,
  // and the identity is UserId or AnonymousId, not Both. The offset -(9 * 3600 + 30 * 60) is
  // -34200 seconds, or -09:30, which covers a negative offset with minutes. The last row nests 125
  // arrays, one less than the depth that UnwritableRecords expects to be refused.
  const Message cases[] = {
      Identify{.user = UserId{"u"}, .traits = properties, .timestamp = TIME},
      Track{.user = UserId{"u"},
            .event = "E",
            .properties = properties,
            .timestamp = DateTime{1709210096, 1, -(9 * 3600 + 30 * 60)},
            .context = Json{{"network", {{"wifi", true}}}},
            .integrations = Json{{"x", 1}},
            .extra = {{"messageId", "m"}, {"anonymousId", "kept in extra"}}},
      Page{.user = UserId{"u"}, .name = "p", .properties = 3, .timestamp = TIME},
      Alias{.user = AnonymousId{"a"}, .previous_id = "old", .timestamp = TIME},
      Batch{.batch = {Track{.user = AnonymousId{"a"}, .event = "E", .timestamp = TIME},
                      Screen{.user = UserId{"u"}, .name = "s", .timestamp = TIME},
                      Group{.user = UserId{"u"},
                            .group_id = "g",
                            .traits = properties,
                            .timestamp = TIME,
                            .extra = {{"traits2", 1}}},
                      Identify{.user = AnonymousId{"a"}, .timestamp = TIME}},
            .context = Json{{"direct", true}},
            .integrations = Json::array(),
            .extra = {{"zzz", "last"}}},
      Batch{},
      Track{.user = UserId{"u"},
            .event = "deep",
            .properties = nested_arrays(125),
            .timestamp = TIME},
  };
  for (const auto& message : cases) {
    const std::string text = text_of(message);
    // The trace is cut to 200 characters to keep failure output readable, as some of these texts
    // are long.
    SCOPED_TRACE(text.substr(0, 200));
    const auto back = read_message(text);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, message);
    // Comparing records is not enough, because nlohmann/json treats 1 and 1.0 as equal. The second
    // text shows whether a number kept its type.
    EXPECT_EQ(text_of(*back), text);
  }
}

// What a record looks like after a stay in the queue: the forms and the identity forms are tried
// in order, and the first that reads wins.
TEST(Message, ReadsBackByTheFirstFormThatFits) {
  struct Case {
    const char* name;
    Message written;
    std::optional<Message> read;  // nothing: the text cannot be read back
  };
  // A form fits when its required members are there, and what it does not name goes to `extra`. A
  // Group text has an identity, traits and a timestamp, so it already fits Identify, and "groupId"
  // becomes an extra. Page and Screen have the same members, so Page wins. With "userId":7 the
  // UserId form fails on the type, AnonymousId fits, and the 7 stays in `extra`. Inside a batch
  // "type" decides the kind, so Screen and Group survive, but the identity is still chosen by the
  // first fit and Both still turns into UserId.
  const Case cases[] = {
      {"screen reads as page",
       Screen{.user = UserId{"u"}, .name = "s", .properties = 1, .timestamp = TIME},
       Page{.user = UserId{"u"}, .name = "s", .properties = 1, .timestamp = TIME}},
      {"group reads as identify with groupId in extra",
       Group{.user = UserId{"u"}, .group_id = "g", .traits = {{"t", 1}}, .timestamp = TIME},
       Identify{.user = UserId{"u"},
                .traits = {{"t", 1}},
                .timestamp = TIME,
                .extra = {{"groupId", "g"}}}},
      {"track with traits in extra reads as identify",
       Track{.user = UserId{"u"}, .event = "e", .timestamp = TIME, .extra = {{"traits", 2}}},
       Identify{.user = UserId{"u"},
                .traits = 2,
                .timestamp = TIME,
                .extra = {{"event", "e"}, {"properties", nullptr}}}},
      {"userId wins over anonymousId", track_both_at(TIME),
       Track{.user = UserId{"u-1"},
             .event = "APP_START",
             .properties = {{"k", 1}},
             .timestamp = TIME,
             .extra = {{"anonymousId", "a-1"}}}},
      {"an identity member of another type stays in extra",
       Track{.user = AnonymousId{"a"}, .event = "e", .timestamp = TIME, .extra = {{"userId", 7}}},
       Track{.user = AnonymousId{"a"}, .event = "e", .timestamp = TIME, .extra = {{"userId", 7}}}},
      {"null context reads as absent",
       Track{.user = UserId{"u"}, .event = "e", .timestamp = TIME, .context = Json(nullptr)},
       Track{.user = UserId{"u"}, .event = "e", .timestamp = TIME}},
      {"batch entries keep their kind by type",
       Batch{.batch = {Screen{.user = UserId{"u"}, .name = "s", .timestamp = TIME},
                       Group{.user = UserId{"u"}, .group_id = "g", .timestamp = TIME},
                       track_both_at(TIME)}},
       Batch{.batch = {Screen{.user = UserId{"u"}, .name = "s", .timestamp = TIME},
                       Group{.user = UserId{"u"}, .group_id = "g", .timestamp = TIME},
                       Track{.user = UserId{"u-1"},
                             .event = "APP_START",
                             .properties = {{"k", 1}},
                             .timestamp = TIME,
                             .extra = {{"anonymousId", "a-1"}}}}}},
      {"a record without timestamp cannot be read back", track_both(), std::nullopt},
      {"nor can a batch with such an entry",
       Batch{.batch = {Alias{.user = UserId{"u"}, .previous_id = "p", .timestamp = TIME},
                       Alias{.user = UserId{"u"}, .previous_id = "p"}}},
       std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string text = text_of(row.written);
    const auto read = read_message(text);
    if (row.read) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, *row.read);
      // What was read is written with each identity member once and reads back unchanged.
      const auto again = read_message(text_of(*read));
      ASSERT_TRUE(again.has_value()) << again.error().text;
      EXPECT_EQ(*again, *read);
    } else {
      ASSERT_FALSE(read.has_value());
      // The error is the general one even when a single entry spoils a batch; it does not tell
      // which entry or member was at fault.
      EXPECT_EQ(read.error().text, "data did not match any variant of untagged enum Message");
    }
  }
}

// Reads `text` and expects `expected`, or, when that is nothing, an error whose text holds `error`
// (any error when `error` is empty).
void expect_read(std::string_view text, const std::optional<Message>& expected,
                 std::string_view error = "") {
  // An ASSERT that fails in this helper leaves only the helper, so the calling loop goes on with
  // its next row. The loops that assert in the test body itself stop at the first such row.
  const auto read = read_message(text);
  if (expected) {
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, *expected);
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().text.find(error), std::string::npos) << read.error().text;
  }
}

TEST(Message, ReadsStoredTexts) {
  struct Case {
    const char* name;
    // Owns its text, unlike the string_view in other tables, because the nesting rows build theirs
    // from temporaries that are gone once the table is made.
    std::string text;
    std::optional<Message> read;  // nothing: an error is expected
    // The default is for well-formed JSON that fits no record. Rows where the JSON itself fails
    // name part of the reader's own message instead.
    const char* error = "data did not match any variant of untagged enum Message";
  };
  // A timestamp must be present but may be null, which reads as unset; leaving it out makes the
  // record unreadable. With an offset, 14:34:56.5+02:00 is the same instant as TIME, so
  // `unix_seconds` is unchanged and only the offset becomes 7200. Outside a batch "type" has no
  // say: the row that claims "track" has "previousId" and none of the Track fields, so it reads as
  // Alias. Depth counts the outer object: 1 + 127 arrays makes 128 and is accepted, 1 + 128 is
  // refused. The million brackets report the depth, not the missing end.
  const Case cases[] = {
      {"only an empty batch", R"({"batch":[]})", Batch{}},
      {"null timestamp reads as absent",
       R"({"userId":"u","event":"e","properties":1,"timestamp":null})",
       Track{.user = UserId{"u"}, .event = "e", .properties = 1}},
      {"no timestamp", R"({"userId":"u","event":"e","properties":1})", std::nullopt},
      {"null context and integrations in a batch",
       R"({"batch":[],"context":null,"integrations":null,"x":null})",
       Batch{.extra = {{"x", nullptr}}}},
      {"whitespace around the value", " \t\r\n{\"batch\":[]} \n\t", Batch{}},
      {"timestamp with an offset",
       R"({"anonymousId":"a","previousId":"p","timestamp":"2024-02-29T14:34:56.5+02:00"})",
       Alias{.user = AnonymousId{"a"},
             .previous_id = "p",
             .timestamp = DateTime{TIME.unix_seconds, TIME.nanoseconds, 7200}}},
      {"top-level type is an ordinary member",
       R"({"type":"track","userId":"u","previousId":"p","timestamp":null})",
       Alias{.user = UserId{"u"}, .previous_id = "p", .extra = {{"type", "track"}}}},
      {"no identity", R"({"event":"e","properties":1,"timestamp":null})", std::nullopt},
      {"identity of the wrong type", R"({"userId":1,"event":"e","properties":1,"timestamp":null})",
       std::nullopt},
      {"own field of the wrong type", R"({"userId":"u","event":1,"properties":1,"timestamp":null})",
       std::nullopt},
      {"timestamp that is not RFC 3339",
       R"({"userId":"u","event":"e","properties":1,"timestamp":"2024-02-29 12:00:00"})",
       std::nullopt},
      {"timestamp of the wrong type", R"({"userId":"u","event":"e","properties":1,"timestamp":0})",
       std::nullopt},
      {"batch entry of an unknown type",
       R"({"batch":[{"type":"log","userId":"u","previousId":"p","timestamp":null}]})",
       std::nullopt},
      {"batch entry without type",
       R"({"batch":[{"userId":"u","previousId":"p","timestamp":null}]})", std::nullopt},
      {"batch entry that is not an object", R"({"batch":[1]})", std::nullopt},
      {"batch that is not an array", R"({"batch":{}})", std::nullopt},
      {"array at top level", "[]", std::nullopt},
      {"string at top level", R"("batch")", std::nullopt},
      {"empty text", "", std::nullopt, "parse error"},
      {"trailing characters", R"({"batch":[]} x)", std::nullopt, "parse error"},
      {"two values", R"({"batch":[]}{"batch":[]})", std::nullopt, "parse error"},
      {"unterminated", R"({"batch":[)", std::nullopt, "parse error"},
      {"invalid UTF-8", "{\"batch\":[],\"x\":\"\xff\"}", std::nullopt, "parse error"},
      {"lone surrogate", R"({"batch":[],"x":"\ud800"})", std::nullopt, "parse error"},
      {"number too large for a double", R"({"batch":[],"x":1e400})", std::nullopt, "1e400"},
      {"nesting of 128 levels", R"({"batch":[],"x":)" + nested_arrays(127).dump() + "}",
       Batch{.extra = {{"x", nested_arrays(127)}}}},
      {"nesting of 129 levels", R"({"batch":[],"x":)" + nested_arrays(128).dump() + "}",
       std::nullopt, "nested deeper than 128"},
      {"nesting far too deep", std::string(1'000'000, '['), std::nullopt, "nested deeper than 128"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    expect_read(row.text, row.read, row.error);
  }
}

TEST(Message, NullContextIsNotWrittenAgain) {
  const auto read = read_message(
      R"({"userId":"u","event":"e","properties":1,"timestamp":null,"context":null,"integrations":null})");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // The null timestamp is dropped along with the other two nulls. The new text therefore has no
  // "timestamp" at all and, unlike the text it came from, cannot be read back.
  EXPECT_EQ(text_of(*read), R"({"userId":"u","event":"e","properties":1})");
}

// A named key twice makes the record unreadable; other names keep their last value, as JSON
// readers commonly do.
TEST(Message, RepeatedKeys) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<Message> read;
  };
  // Which names may repeat depends on the object they stand in. The record's own fields,
  // "timestamp", "context", "integrations", "batch" and an entry's "type" may not. The identity
  // and leftover members take the last value, so "u" then "v" gives UserId "v". Names inside a
  // JSON value are free, so "type" twice within traits is accepted. Two entries that each have one
  // "previousId" do not clash, as repeats count per object.
  const Case cases[] = {
      {"own field", R"({"userId":"u","event":"a","event":"b","properties":1,"timestamp":null})",
       std::nullopt},
      {"timestamp",
       R"({"userId":"u","event":"a","properties":1,"timestamp":null,"timestamp":null})",
       std::nullopt},
      {"context",
       R"({"userId":"u","event":"a","properties":1,"timestamp":null,"context":1,)"
       R"("context":2})",
       std::nullopt},
      {"integrations", R"({"batch":[],"integrations":1,"integrations":2})", std::nullopt},
      {"batch", R"({"batch":[],"batch":[]})", std::nullopt},
      {"type of a batch entry",
       R"({"batch":[{"type":"alias","type":"alias","userId":"u","previousId":"p",)"
       R"("timestamp":null}]})",
       std::nullopt},
      {"own field of the second batch entry",
       R"({"batch":[{"type":"alias","userId":"u","previousId":"p","timestamp":null},)"
       R"({"type":"alias","userId":"u","previousId":"p","previousId":"q","timestamp":null}]})",
       std::nullopt},
      {"leftover member keeps its last value",
       R"({"userId":"u","previousId":"p","timestamp":null,"x":1,"x":2})",
       Alias{.user = UserId{"u"}, .previous_id = "p", .extra = {{"x", 2}}}},
      {"identity keeps its last value",
       R"({"userId":"u","userId":"v","previousId":"p","timestamp":null})",
       Alias{.user = UserId{"v"}, .previous_id = "p"}},
      {"member of a nested object keeps its last value",
       R"({"userId":"u","traits":{"a":1,"a":2},"timestamp":null})",
       Identify{.user = UserId{"u"}, .traits = {{"a", 2}}}},
      {"a name of the batch repeated inside an entry's value",
       R"({"batch":[{"type":"identify","userId":"u","traits":{"type":1,"type":2},)"
       R"("timestamp":null}]})",
       Batch{.batch = {Identify{.user = UserId{"u"}, .traits = {{"type", 2}}}}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // No error text is passed, so an unreadable row passes with any error; only the refusal
    // matters here.
    expect_read(row.text, row.read);
  }
}

TEST(Message, UnwritableRecords) {
  struct Case {
    const char* name;
    Message message;
    const char* error;
  };
  const auto track_at = [](DateTime time) {
    return Track{.user = UserId{"u"}, .event = "e", .timestamp = time};
  };
  // 253402300800 is the first second of year 10000, one past what a four-digit year can hold. An
  // offset of 86400 seconds is 24 hours, while RFC 3339 stops at 23, and 90 seconds leaves 30 over
  // a whole minute. The UTF-8 rows use a lead byte alone, an encoded surrogate, a continuation
  // byte alone and a byte that never occurs. 126 arrays in a Track make only 127 levels, yet are
  // refused; as a batch entry the same record would lie two levels deeper, at 129, over the limit
  // of 128.
  const Case cases[] = {
      {"year 10000", track_at(DateTime{253402300800, 0, 0}), "year"},
      {"offset of 24 hours", track_at(DateTime{0, 0, 86400}), "offset_hour"},
      {"offset with seconds", track_at(DateTime{0, 0, 90}), "offset_second"},
      {"unwritable timestamp inside a batch",
       Batch{.batch = {track_both(), track_at(DateTime{0, 0, -86400})}}, "offset_hour"},
      {"invalid UTF-8 in a field", Track{.user = UserId{"u"}, .event = "\xc3"}, "UTF-8"},
      {"invalid UTF-8 in the identity", Track{.user = AnonymousId{"\xed\xa0\x80"}}, "UTF-8"},
      {"invalid UTF-8 in a nested name", Track{.user = UserId{"u"}, .properties = {{"\x80", 1}}},
       "UTF-8"},
      {"invalid UTF-8 in an extra name", Batch{.extra = {{"\xfe", 1}}}, "UTF-8"},
      {"nested too deep", Track{.user = UserId{"u"}, .properties = nested_arrays(126)},
       "nested deeper than 128"},
      {"extra repeats an own field",
       Track{.user = UserId{"u"}, .event = "e", .extra = {{"event", "f"}}}, "\"event\""},
      {"extra repeats the identity", Track{.user = Both{"u", "a"}, .extra = {{"anonymousId", 1}}},
       "\"anonymousId\""},
      {"extra repeats a present context",
       Track{.user = UserId{"u"}, .context = Json::object(), .extra = {{"context", 1}}},
       "\"context\""},
      {"extra repeats the type of a batch entry",
       Batch{.batch = {Track{.user = UserId{"u"}, .extra = {{"type", "x"}}}}}, "\"type\""},
      {"extra repeats the batch", Batch{.extra = {{"batch", Json::array()}}}, "\"batch\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto text = write_message(row.message);
    ASSERT_FALSE(text.has_value()) << *text;
    // Looks for a fragment only, so the wording around it may change as long as the message still
    // names the year, the offset part or the repeated member.
    EXPECT_NE(text.error().text.find(row.error), std::string::npos) << text.error().text;
  }

  // The same names are free where the record does not write them itself.
  EXPECT_TRUE(write_message(Track{.user = UserId{"u"}, .extra = {{"type", "x"}}}).has_value());
  EXPECT_TRUE(write_message(Track{.user = UserId{"u"}, .extra = {{"context", 1}}}).has_value());
}

TEST(Message, RequestPaths) {
  // The path follows the kind the variant holds, so empty records are enough. A Group that was
  // stored on its own and reads back as Identify therefore gets "/v1/identify".
  const std::pair<Message, std::string_view> cases[] = {
      {Identify{}, "/v1/identify"}, {Track{}, "/v1/track"}, {Page{}, "/v1/page"},
      {Screen{}, "/v1/screen"},     {Group{}, "/v1/group"}, {Alias{}, "/v1/alias"},
      {Batch{}, "/v1/batch"},
  };
  for (const auto& [message, path] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request_path(message), path);
  }
}

// Stored text may be cut short or damaged; every such text gives an error or a record, never a
// crash.
TEST(Message, DamagedTextsNeverCrashTheReader) {
  // The text mixes nested arrays, a fraction, escapes, a non-ASCII character, a null and two kinds
  // of entry, so that damage can hit many parts of the grammar.
  const std::string text = text_of(
      Batch{.batch = {Track{.user = UserId{"u"},
                            .event = "E",
                            .properties = {{"a", {1, 2.5, "\u00e9\\\""}}, {"b", nullptr}},
                            .timestamp = TIME},
                      Alias{.user = AnonymousId{"a"}, .previous_id = "p", .timestamp = TIME}},
            .context = Json{{"direct", true}}});
  // The undamaged text has to read first; otherwise the failures expected below would prove
  // nothing about the damage.
  ASSERT_TRUE(read_message(text).has_value());
  // Stops one short of the full length. Each shorter piece lacks at least the closing brace of the
  // outer object, so none of them may read, the empty one included.
  for (std::size_t length = 0; length < text.size(); ++length) {
    EXPECT_FALSE(read_message(std::string_view(text).substr(0, length)).has_value()) << length;
  }
  // Bytes that change the structure, start an escape, end a C string, break UTF-8 or extend a
  // number.
  const char replacements[] = {'\0', '"', '{', '}', '[', ']', ',', ':', '\\', '\x80', '\xff', '9'};
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char replacement : replacements) {
      std::string damaged = text;
      damaged[at] = replacement;
      const auto read = read_message(damaged);
      // Reading may well succeed: a 9 in place of the event's E is just another name, and some
      // replacements equal the byte already there. So neither outcome is demanded, only that
      // whatever was read can be written again.
      if (read) {
        EXPECT_TRUE(write_message(*read).has_value());
      }
    }
  }
}

}  // namespace
}  // namespace oak::tracking
