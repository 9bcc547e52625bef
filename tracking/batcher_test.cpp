/*
 * Checks the size accounting, timestamping and final message of the batcher. Helpers build records
 * whose written length is known to the byte, using the same writer that push measures with, so the
 * tests can land exactly on a limit or one byte past it. The usual path is to push records,
 * compare the byte count and size, then move the batcher into a message and compare that with the
 * pushed records.
 */
#include "tracking/batcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oak::tracking {
namespace {

// Preset on the sized records so that push does not stamp them, which would change both their
// length and their equality with the expected copy.
constexpr DateTime TIME{1709210096, 500'000'000, 0};

std::size_t entry_size(const BatchMessage& message) {
  std::string text;
  EXPECT_TRUE(write_batch_message_to(text, message));
  return text.size();
}

// A record whose batch-entry text (with "type") is exactly `size` bytes long; `tag` tells
// records apart.
BatchMessage record_of_size(std::size_t size, int tag = 0) {
  // Properties start as an empty JSON string, so its two quotes are already part of the base
  // length. Each added x needs no escape and adds exactly one byte. Longer tags raise the base and
  // get less padding. The subtraction is unsigned, so the requested size must be at least the
  // base.
  Track track{.user = UserId{"u"},
              .event = std::to_string(tag),
              .properties = std::string(),
              .timestamp = TIME};
  const std::size_t base = entry_size(track);
  EXPECT_LE(base, size);
  track.properties = std::string(size - base, 'x');
  EXPECT_EQ(entry_size(track), size);
  return track;
}

bool stored(const Batcher::PushResult& result) {
  return result && std::holds_alternative<Batcher::Stored>(*result);
}

// Compares the whole record, so it only holds for records that already had a timestamp when
// pushed.
bool handed_back(const Batcher::PushResult& result, const BatchMessage& record) {
  return result && std::holds_alternative<Batcher::Full>(*result) &&
         std::get<Batcher::Full>(*result).message == record;
}

TEST(Batcher, RecordSizeLimit) {
  Batcher batcher;
  EXPECT_TRUE(stored(batcher.push(record_of_size(MAX_MESSAGE_SIZE))));
  EXPECT_EQ(batcher.byte_count(), 32001u);

  // The length check comes before the count is raised, so a refused record, unlike a handed-back
  // one, adds nothing.
  const auto refused = batcher.push(record_of_size(MAX_MESSAGE_SIZE + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TrackingClientError(MessageTooLarge{}));
  EXPECT_EQ(text(refused.error()), "message too large");
  EXPECT_EQ(batcher.byte_count(), 32001u);
  EXPECT_EQ(batcher.size(), 1u);
}

TEST(Batcher, BatchSizeLimitIsInclusive) {
  struct Case {
    const char* name;
    std::size_t last_record;
    bool stored;
    std::uint64_t byte_count;
  };
  // Twelve records of 32000 bytes count 384012; the last record takes the count to the edge.
  const Case cases[] = {
      {"reaches exactly 400000", 15987, true, 400000},
      {"reaches 400001", 15988, false, 400001},
  };
  // Twelve records count 12 * 32001 = 384012. A last one of 15987 adds 15988 and gives 400000,
  // which still fits; one more byte gives 400001 and is handed back, though still counted.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Batcher batcher;
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(stored(batcher.push(record_of_size(MAX_MESSAGE_SIZE, i))));
    }
    ASSERT_EQ(batcher.byte_count(), 384012u);
    const BatchMessage last = record_of_size(row.last_record, 99);
    const auto result = batcher.push(last);
    EXPECT_EQ(stored(result), row.stored);
    EXPECT_EQ(handed_back(result, last), !row.stored);
    EXPECT_EQ(batcher.byte_count(), row.byte_count);
    EXPECT_EQ(batcher.size(), row.stored ? 13u : 12u);
  }
}

TEST(Batcher, FullBatchHandsBackEveryPushUntilReplaced) {
  Batcher batcher(Json{{"direct", true}});
  std::vector<BatchMessage> records;
  for (int i = 0; i < 399; ++i) {
    records.push_back(record_of_size(1000, i));
    // Pushes a copy, so the list keeps the expected records for the comparison at the end.
    ASSERT_TRUE(stored(batcher.push(records.back()))) << i;
  }
  EXPECT_EQ(batcher.byte_count(), 399399u);

  const BatchMessage four_hundredth = record_of_size(1000, 399);
  // 399 * 1001 = 399399, and another 1001 makes 400400, past the limit.
  EXPECT_TRUE(handed_back(batcher.push(four_hundredth), four_hundredth));
  EXPECT_EQ(batcher.byte_count(), 400400u);

  // Even a small record is handed back now; its size still counts.
  const BatchMessage small = record_of_size(100, 400);
  // Alone it would have fitted, as 399399 + 101 = 399500; it is the count left by the previous
  // hand-back that keeps it out.
  EXPECT_TRUE(handed_back(batcher.push(small), small));
  EXPECT_EQ(batcher.byte_count(), 400501u);

  const Message message = std::move(batcher).into_message();
  // Only the 399 stored records appear; the two handed back do not.
  EXPECT_EQ(message, Message(Batch{.batch = records, .context = Json{{"direct", true}}}));

  // A new batcher, as a flush makes, takes the handed-back record.
  Batcher next(Json{{"direct", true}});
  EXPECT_TRUE(stored(next.push(four_hundredth)));
  EXPECT_EQ(next.byte_count(), 1001u);
}

TEST(Batcher, TimestampsOnPush) {
  Batcher batcher;
  const Alias with_time{.user = UserId{"u"}, .previous_id = "p", .timestamp = TIME};
  ASSERT_TRUE(stored(batcher.push(with_time)));

  const DateTime before = DateTime::now_utc();
  ASSERT_TRUE(stored(batcher.push(Alias{.user = UserId{"u"}, .previous_id = "q"})));
  const DateTime after = DateTime::now_utc();

  const Message message = std::move(batcher).into_message();
  const auto& entries = std::get<Batch>(message).batch;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<Alias>(entries[0]).timestamp, TIME);
  const auto stamped = std::get<Alias>(entries[1]).timestamp;
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->offset_seconds, 0);
  // Pairs compare seconds first and nanoseconds only on a tie, which gives time order because the
  // offsets are zero.
  const auto key = [](const DateTime& time) {
    return std::pair(time.unix_seconds, time.nanoseconds);
  };
  EXPECT_LE(key(before), key(*stamped));
  EXPECT_LE(key(*stamped), key(after));
}

TEST(Batcher, HandedBackRecordCarriesItsPushTime) {
  Batcher batcher;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(stored(batcher.push(record_of_size(32000, i))));
  ASSERT_TRUE(stored(batcher.push(record_of_size(15987))));  // exactly 400000
  // The count is already at the limit, so a record of whatever length is handed back. Stamping
  // happens before measuring, so the returned record has its time.
  const auto result = batcher.push(Track{.user = UserId{"u"}, .event = "late"});
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<Batcher::Full>(*result));
  EXPECT_TRUE(std::get<Track>(std::get<Batcher::Full>(*result).message).timestamp.has_value());
}

TEST(Batcher, UnwritableRecordLeavesTheBatchAlone) {
  Batcher batcher;
  ASSERT_TRUE(stored(batcher.push(record_of_size(500))));
  // The preset time keeps push from replacing it, and its offset of 45 seconds makes the writer
  // fail. That return comes before the count changes, leaving 500 + 1 = 501.
  const auto result =
      batcher.push(Track{.user = UserId{"u"}, .event = "e", .timestamp = DateTime{0, 0, 45}});
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<DeserializeError>(result.error()));
  EXPECT_EQ(text(result.error()), "Deserialize error");
  EXPECT_NE(std::get<DeserializeError>(result.error()).error.text.find("offset_second"),
            std::string::npos);
  EXPECT_EQ(batcher.byte_count(), 501u);
  EXPECT_EQ(batcher.size(), 1u);
}

TEST(Batcher, IntoMessageKeepsPushOrderAndContext) {
  struct Case {
    const char* name;
    std::optional<Json> context;
    std::string_view tail;
  };
  const Case cases[] = {
      {"with context", Json{{"direct", true}}, R"(],"context":{"direct":true}})"},
      {"without context", std::nullopt, "]}"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Batcher batcher(row.context);
    const std::vector<BatchMessage> records = {
        Track{.user = UserId{"u"}, .event = "1", .timestamp = TIME},
        Identify{.user = AnonymousId{"a"}, .timestamp = TIME},
        Screen{.user = UserId{"u"}, .name = "3", .timestamp = TIME}};
    for (const auto& record : records) ASSERT_TRUE(stored(batcher.push(record)));

    const Message message = std::move(batcher).into_message();
    EXPECT_EQ(message, Message(Batch{.batch = records, .context = row.context}));
    // The written text is checked too: the first record pushed leads the array, and an absent
    // context leaves no member behind it.
    const std::string text = write_message(message).value();
    EXPECT_TRUE(text.starts_with(R"({"batch":[{"type":"track","userId":"u","event":"1",)")) << text;
    EXPECT_TRUE(text.ends_with(row.tail)) << text;
  }
}

}  // namespace
}  // namespace oak::tracking
