/*
 * Collects records in a batcher and, on flush, moves them into the shared queue as one message.
 */
#include "tracking/queue/queued_batcher.h"

#include <utility>

namespace oak::tracking {

QueuedBatcher::QueuedBatcher(std::optional<Json> context_template, SharedEventQueue queue)
    : context_template_(std::move(context_template)),
      batcher_(context_template_),
      queue_(std::move(queue)) {}

Batcher::PushResult QueuedBatcher::push(BatchMessage message) {
  return batcher_.push(std::move(message));
}

runtime::Task<std::expected<void, EventQueueError>> QueuedBatcher::flush() {
  if (batcher_.empty()) co_return std::expected<void, EventQueueError>{};
  // The swap comes before the first suspension, so records pushed while flush waits for the lock
  // go into the fresh batch.
  Message batch = std::exchange(batcher_, Batcher(context_template_)).into_message();
  auto queue = co_await queue_->lock();
  co_return queue->push(std::move(batch));
}

}  // namespace oak::tracking
