#include "tracking/batcher.h"

#include <utility>

namespace oak::tracking {

Batcher::Batcher(std::optional<Json> context) : context_(std::move(context)) {}

Batcher::PushResult Batcher::push(BatchMessage) {
  return std::unexpected(TrackingClientError(MessageTooLarge{}));
}

Message Batcher::into_message() && {
  return Batch{std::move(buffer_), std::move(context_), std::nullopt, {}};
}

}  // namespace oak::tracking
