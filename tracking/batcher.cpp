#include "tracking/batcher.h"

#include <string>
#include <utility>

namespace oak::tracking {

Batcher::Batcher(std::optional<Json> context) : context_(std::move(context)) {}

Batcher::PushResult Batcher::push(BatchMessage message) {
  if (auto_timestamp_) {
    std::visit(
        [](auto& record) {
          if (!record.timestamp) record.timestamp = DateTime::now_utc();
        },
        message);
  }

  // The record is measured by writing it once; the text itself is not kept.
  std::size_t length = 0;
  {
    std::string scratch;
    scratch.reserve(128);
    if (auto written = write_batch_message_to(scratch, message); !written) {
      return std::unexpected(DeserializeError{std::move(written.error())});
    }
    length = scratch.size();
  }
  if (length > MAX_MESSAGE_SIZE) return std::unexpected(MessageTooLarge{});

  // A handed-back record keeps its share of the count: the batch stays full until the batcher is
  // replaced.
  byte_count_ += length + 1;
  if (byte_count_ > MAX_BATCH_SIZE) return Full{std::move(message)};
  buffer_.push_back(std::move(message));
  return Stored{};
}

Message Batcher::into_message() && {
  return Batch{.batch = std::move(buffer_),
               .context = std::move(context_),
               .integrations = std::nullopt,
               .extra = {}};
}

}  // namespace oak::tracking
