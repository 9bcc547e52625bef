// The event queue: tracking messages wait here between the batcher and the send loop. Two
// implementations share one interface: a SQLite file in the launcher data directory that
// outlives the process and is held by one process at a time, and a queue in memory. Both keep
// at most a fixed number of messages, hand out the newest first, and forget a message only when
// it is removed or pushed out by newer ones.
//
// A queue is used by one task at a time: its owner keeps it behind an asynchronous lock and holds
// the lock for each call. No call waits on anything but SQLite, which never waits for a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tracking/errors.h"
#include "tracking/message.h"
#include "tracking/queue/sqlite.h"

namespace oak::tracking {

// Identifies one stored message for its whole stay in a queue; ids only grow.
using QueueEntryId = std::uint64_t;

// The most messages that a queue keeps; a push beyond it drops the oldest.
inline constexpr std::uint32_t QUEUE_ROW_LIMIT = 200;

// The error of `push` and `peek`.
struct EventQueueError {
  struct Sqlite {
    SqliteError error;
    // The message of a failed push was stored all the same (a statement after its insert
    // failed).
    bool message_stored = false;
    bool operator==(const Sqlite&) const = default;
  };
  // A message that cannot be written as JSON, or a stored row that cannot be read back.
  struct Json {
    JsonError error;
    bool operator==(const Json&) const = default;
  };
  // The in-memory queue has handed out every id.
  struct LimitReached {
    bool operator==(const LimitReached&) const = default;
  };

  std::variant<Sqlite, Json, LimitReached> value;

  // "sqlite error: {}", "serialize json error {}" or "limit reached error".
  std::string text() const;
  bool operator==(const EventQueueError&) const = default;
};

// What the send loop reports for one queued message it could not deliver or clear.
struct EventSendError {
  struct NeverSendable {
    QueueEntryId id;
    TrackingClientError error;
    bool operator==(const NeverSendable&) const = default;
  };
  struct UnreadableRow {
    JsonError error;
    bool operator==(const UnreadableRow&) const = default;
  };
  struct NetworkFailure {
    QueueEntryId id;
    HttpFailure failure;
    bool operator==(const NetworkFailure&) const = default;
  };
  struct Rejected {
    QueueEntryId id;
    HttpFailure failure;
    bool operator==(const Rejected&) const = default;
  };
  struct Sqlite {
    SqliteError error;
    bool operator==(const Sqlite&) const = default;
  };
  struct Unremovable {
    QueueEntryId id;
    SqliteError error;
    bool operator==(const Unremovable&) const = default;
  };

  std::variant<NeverSendable, UnreadableRow, NetworkFailure, Rejected, Sqlite, Unremovable> value;

  // The display text, with the id in decimal and the carried error by its own text, e.g.
  // "message 7 can never be sent: Network error".
  std::string text() const;
  // "dropped", "unreadable_row", "network", "rejected", "queue" or "unremoved".
  std::string_view kind_text() const;
  bool operator==(const EventSendError&) const = default;
};

// A copy of a stored message with the id under which it is stored.
struct QueuedMessage {
  Message message;
  QueueEntryId id;
  bool operator==(const QueuedMessage&) const = default;
};

class AnalyticsEventQueue {
 public:
  virtual ~AnalyticsEventQueue() = default;

  // Stores `message` as the newest entry, dropping the oldest ones beyond the row limit.
  virtual std::expected<void, EventQueueError> push(Message message) = 0;
  // A copy of the newest entry, which stays stored; nothing when the queue is empty.
  virtual std::expected<std::optional<QueuedMessage>, EventQueueError> peek() = 0;
  // Deletes the entry `id`. An id that is not stored is not an error.
  virtual std::expected<void, SqliteError> remove(QueueEntryId id) = 0;
};

// The queue in the SQLite file "analytics_queue.db" of a data directory. The connection holds
// SQLite's locks on the file in exclusive mode from opening until the queue is destroyed, so the
// file belongs to one process at a time; another process's open fails at once.
class PersistentAnalyticsEventQueue final : public AnalyticsEventQueue {
 public:
  // Opens (creating when missing) the file in `data_directory`, which must exist, and its table.
  // Fails with the error of the first step that failed, with nothing left open; SQLite's busy
  // error when another connection holds the file.
  static std::expected<PersistentAnalyticsEventQueue, SqliteError> open(
      const std::string& data_directory, std::uint32_t row_limit = QUEUE_ROW_LIMIT);

  PersistentAnalyticsEventQueue(PersistentAnalyticsEventQueue&&) noexcept = default;
  PersistentAnalyticsEventQueue& operator=(PersistentAnalyticsEventQueue&&) noexcept = default;

  // Writes the message as JSON, inserts it, then trims the oldest rows beyond the row limit; each
  // statement commits on its own. When the insert succeeded but counting or trimming failed, the
  // message stays stored and the table may hold more rows until a later push trims it.
  std::expected<void, EventQueueError> push(Message message) override;
  // The newest row. A row that cannot be read back as a message (unreadable columns or text that
  // is no message) is deleted and reported as `Json`, so that it never blocks the rows behind
  // it; `Sqlite` when the query fails or that delete fails.
  std::expected<std::optional<QueuedMessage>, EventQueueError> peek() override;
  // An id above the largest signed 64-bit value cannot be stored and gives a SQLITE_MISMATCH
  // error.
  std::expected<void, SqliteError> remove(QueueEntryId id) override;

 private:
  PersistentAnalyticsEventQueue(SqliteConnection connection, std::uint32_t row_limit)
      : connection_(std::move(connection)), row_limit_(row_limit) {}

  std::expected<void, SqliteError> delete_row(std::int64_t id);

  SqliteConnection connection_;
  std::uint32_t row_limit_;
};

// The file name handed to SQLite for the queue of `data_directory`. A relative path is given as
// "./<path>", so that a directory whose name begins with "file:" is never taken for a URI.
std::string queue_database_path(const std::string& data_directory);

// What waits in a queue file: its rows, and the age of the oldest in whole seconds (0 when none).
struct QueueSummary {
  std::int64_t rows = 0;
  std::int64_t oldest_age_seconds = 0;
};

// Reads the summary of the queue file at `path` (queue_database_path) without changing it:
// opened read-only, never created, never through a link, and without waiting for a lock. Fails
// with SQLite's error: SQLITE_BUSY or SQLITE_LOCKED while another process holds the file, "no
// such table" in the message when the file holds no queue yet.
std::expected<QueueSummary, SqliteError> read_queue_summary(const std::string& path);

// The queue in memory, lost with the process. Ids start at 1 and grow by one per push. Cannot
// fail but for running out of ids.
class InMemoryAnalyticsEventQueue final : public AnalyticsEventQueue {
 public:
  explicit InMemoryAnalyticsEventQueue(std::uint32_t capacity = QUEUE_ROW_LIMIT)
      : capacity_(capacity) {}

  std::expected<void, EventQueueError> push(Message message) override;
  std::expected<std::optional<QueuedMessage>, EventQueueError> peek() override;
  std::expected<void, SqliteError> remove(QueueEntryId id) override;

  std::size_t size() const { return entries_.size(); }

 private:
  // Lets the queue's own test reach the end of the id range.
  friend struct InMemoryQueueTestAccess;

  std::deque<QueuedMessage> entries_;  // oldest first
  QueueEntryId next_id_ = 1;
  std::uint32_t capacity_;
};

// Told about a message that the chosen queue could not store and that was kept in memory.
using SpillObserver = std::function<void(const EventQueueError&)>;

// The queue that the analytics client owns: exactly one of the two implementations, chosen when
// the client is created, with every call forwarded to it.
//
// A message that the chosen queue fails to store for a reason of SQLite (a full disk, an I/O
// error) is not lost for this run: it goes into a queue in memory beside the chosen one, and
// `on_spill` is told. Such messages are handed out before the chosen queue's, under ids with the
// top bit set (SQLite's row ids never have it), and are lost with the process.
class CombinedAnalyticsEventQueue final : public AnalyticsEventQueue {
 public:
  explicit CombinedAnalyticsEventQueue(PersistentAnalyticsEventQueue queue,
                                       SpillObserver on_spill = {})
      : queue_(std::move(queue)), on_spill_(std::move(on_spill)) {}
  explicit CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue queue)
      : queue_(std::move(queue)) {}
  // Any other implementation; tests wrap a real queue in one that switches a fault on.
  explicit CombinedAnalyticsEventQueue(std::unique_ptr<AnalyticsEventQueue> queue,
                                       SpillObserver on_spill = {})
      : queue_(std::move(queue)), on_spill_(std::move(on_spill)) {}

  std::expected<void, EventQueueError> push(Message message) override;
  std::expected<std::optional<QueuedMessage>, EventQueueError> peek() override;
  std::expected<void, SqliteError> remove(QueueEntryId id) override;

  // Whether entry `id` is kept in the queue file, where a later run finds it: false for the
  // memory queue and for a message kept in memory because the file could not store it.
  bool keeps_on_disk(QueueEntryId id) const;

 private:
  AnalyticsEventQueue& inner();

  std::variant<PersistentAnalyticsEventQueue, InMemoryAnalyticsEventQueue,
               std::unique_ptr<AnalyticsEventQueue>>
      queue_;
  SpillObserver on_spill_;
  InMemoryAnalyticsEventQueue spilled_;
};

}  // namespace oak::tracking
