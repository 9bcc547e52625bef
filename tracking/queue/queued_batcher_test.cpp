/*
 * Checks what a flush leaves behind in the queue and in the batcher, once with a working in-memory
 * queue and once with a queue that refuses each push. Tests push records into the fixture's
 * batcher, run flush to its end on the fixture's runtime and then peek at the queue. Fixture and
 * batcher hold the same queue pointer, so a test that swaps the queue has to build a new batcher
 * too.
 */
#include "tracking/queue/queued_batcher.h"

#include <gtest/gtest.h>

#include <memory>

namespace oak::tracking {
namespace {

Track track(std::string event) {
  return Track{
      .user = AnonymousId{"anon"}, .event = std::move(event), .properties = Json::object()};
}

// A real queue with one fault switched on: every push fails as a queue out of ids does.
class ExhaustedQueue final : public AnalyticsEventQueue {
 public:
  std::expected<void, EventQueueError> push(Message) override {
    return std::unexpected(EventQueueError{EventQueueError::LimitReached{}});
  }
  std::expected<std::optional<QueuedMessage>, EventQueueError> peek() override {
    return inner_.peek();
  }
  std::expected<void, SqliteError> remove(QueueEntryId id) override { return inner_.remove(id); }

 private:
  InMemoryAnalyticsEventQueue inner_;
};

struct QueuedBatcherTest : ::testing::Test {
  runtime::Runtime runtime = std::move(runtime::Runtime::create().value());
  SharedEventQueue queue = std::make_shared<runtime::AsyncLocked<CombinedAnalyticsEventQueue>>(
      CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue()));
  // Declared after `queue`, because it copies that pointer when it is built.
  QueuedBatcher batcher{Json{{"direct", true}}, queue};

  std::expected<void, EventQueueError> flush() { return runtime.block_on(batcher.flush()); }
  std::optional<QueuedMessage> newest() {
    return runtime.block_on([](SharedEventQueue q) -> runtime::Task<std::optional<QueuedMessage>> {
      auto locked = co_await q->lock();
      co_return locked->peek().value();
    }(queue));
  }
};

TEST_F(QueuedBatcherTest, FlushOfAnEmptyBatchQueuesNothing) {
  EXPECT_TRUE(flush().has_value());
  EXPECT_EQ(newest(), std::nullopt);
}

TEST_F(QueuedBatcherTest, FlushQueuesTheRecordsAsOneBatchWithTheContext) {
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_TRUE(batcher.push(track(name)).has_value());
  }
  ASSERT_TRUE(flush().has_value());

  const auto entry = newest();
  ASSERT_TRUE(entry.has_value());
  const auto& batch = std::get<Batch>(entry->message);
  ASSERT_EQ(batch.batch.size(), 3u);
  EXPECT_EQ(std::get<Track>(batch.batch[0]).event, "first");
  EXPECT_EQ(std::get<Track>(batch.batch[2]).event, "third");
  EXPECT_EQ(batch.context, (Json{{"direct", true}}));
  EXPECT_TRUE(batcher.batcher().empty());
  // The size count has to start over with the fresh batch, or later batches would be measured too
  // large.
  EXPECT_EQ(batcher.batcher().byte_count(), 0u);

  // A second flush finds the fresh batch empty and queues nothing more.
  ASSERT_TRUE(flush().has_value());
  auto locked_size = runtime.block_on([](SharedEventQueue q) -> runtime::Task<std::size_t> {
    auto locked = co_await q->lock();
    std::size_t count = 0;
    // peek shows the same entry until it is removed, so each round removes what it has counted,
    // and the loop ends on an empty queue.
    while (auto entry = locked->peek().value()) {
      ++count;
      (void)locked->remove(entry->id);
    }
    co_return count;
  }(queue));
  EXPECT_EQ(locked_size, 1u);
}

TEST_F(QueuedBatcherTest, AFailedQueuePushLosesTheBatchAndLeavesAFreshOne) {
  queue = std::make_shared<runtime::AsyncLocked<CombinedAnalyticsEventQueue>>(
      CombinedAnalyticsEventQueue(std::make_unique<ExhaustedQueue>()));
  batcher = QueuedBatcher(Json{{"direct", true}}, queue);
  ASSERT_TRUE(batcher.push(track("lost")).has_value());

  const auto flushed = flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().text(), "limit reached error");
  // The batch left the batcher before the push was tried, so the failure does not bring the record
  // back.
  EXPECT_TRUE(batcher.batcher().empty());
}

}  // namespace
}  // namespace oak::tracking
