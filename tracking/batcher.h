// Collects tracking records in memory into one batch, within a size limit per record and per
// batch, and turns them into a single `Batch` message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tracking/errors.h"
#include "tracking/message.h"

namespace oak::tracking {

// Largest JSON text of one record, "type" member included, in bytes.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 32000;
// Largest number of bytes accounted to one batch: each record counts its JSON length plus one
// for the separator between array elements.
inline constexpr std::uint64_t MAX_BATCH_SIZE = 400000;

// A plain owned value, used by one task at a time.
class Batcher {
 public:
  // The record was appended to the batch.
  struct Stored {
    bool operator==(const Stored&) const = default;
  };
  // The batch is full: the record was not stored and is handed back (with the timestamp the push
  // gave it, if any), to be pushed again into a fresh batch.
  struct Full {
    BatchMessage message;
    bool operator==(const Full&) const = default;
  };
  // Errors: MessageTooLarge when the record's text is longer than MAX_MESSAGE_SIZE,
  // DeserializeError when it cannot be written. Either leaves the batch as it was.
  using PushResult = std::expected<std::variant<Stored, Full>, TrackingClientError>;

  // An empty batch whose message will carry `context`; records pushed without a timestamp get
  // the current time.
  explicit Batcher(std::optional<Json> context = std::nullopt);

  // Measures the record by writing it once, then stores it or hands it back. A hand-back still
  // adds the record's size to the byte count, so every later push is handed back too until the
  // batcher is replaced.
  PushResult push(BatchMessage message);

  // The `Batch` message with the records in push order and the batcher's context; "integrations"
  // absent and `extra` empty.
  Message into_message() &&;

  bool empty() const { return buffer_.empty(); }
  std::size_t size() const { return buffer_.size(); }
  std::uint64_t byte_count() const { return byte_count_; }

 private:
  std::vector<BatchMessage> buffer_;
  std::optional<Json> context_;
  std::uint64_t byte_count_ = 0;
  bool auto_timestamp_ = true;
};

}  // namespace oak::tracking
