// The batcher that hands each finished batch to the event queue as one entry, from which the
// send loop delivers it.
#pragma once

#include <memory>
#include <optional>

#include "base/runtime.h"
#include "tracking/batcher.h"
#include "tracking/queue/event_queue.h"

namespace oak::tracking {

// The event queue as the batcher, the send loop handle and the running loop share it: one queue
// behind one asynchronous lock. The lock is held for one queue operation at a time.
using SharedEventQueue = std::shared_ptr<runtime::AsyncLocked<CombinedAnalyticsEventQueue>>;

// Owned by one analytics client and used from one task at a time.
class QueuedBatcher {
 public:
  // Every new batch starts with a copy of `context_template` as its context.
  QueuedBatcher(std::optional<Json> context_template, SharedEventQueue queue);

  // Exactly the batcher's push on the current batch. Takes no lock.
  Batcher::PushResult push(BatchMessage message);

  // Hands the current batch, when it holds records, to the queue as one `Batch` entry and starts
  // a fresh batch. An empty batch is left in place and nothing is queued. The queue's error is
  // returned unchanged; the batch it carried is lost and the fresh batch is already in place.
  runtime::Task<std::expected<void, EventQueueError>> flush();

  const Batcher& batcher() const { return batcher_; }

 private:
  std::optional<Json> context_template_;
  Batcher batcher_;
  SharedEventQueue queue_;
};

}  // namespace oak::tracking
