#include "tracking/queue/event_queue.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace oak::tracking {
namespace {

constexpr std::string_view QUEUE_FILE_NAME = "analytics_queue.db";
// Marks the ids of messages kept in memory beside the chosen queue.
constexpr QueueEntryId SPILLED_ID_BIT = QueueEntryId(1) << 63;

// The schema, run at every open. Its BEGIN IMMEDIATE takes the write lock, which exclusive
// locking mode then keeps until the connection closes; with a busy timeout of 0 a second process
// fails here at once.
constexpr std::string_view SCHEMA =
    "BEGIN IMMEDIATE;\n"
    "            CREATE TABLE IF NOT EXISTS analytics_events (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                timestamp DATETIME NOT NULL DEFAULT (DATETIME('now')),\n"
    "                message TEXT NOT NULL\n"
    "            );\n"
    "            COMMIT;";

constexpr std::string_view INSERT = "INSERT INTO analytics_events (message) VALUES (?1)";
constexpr std::string_view COUNT = "SELECT COUNT(*) FROM analytics_events";
// The rows and the age of the oldest in seconds, in one read. The timestamps are SQLite's own UTC
// text, so the age is worked out by SQLite too.
constexpr std::string_view SUMMARY =
    "SELECT COUNT(*), COALESCE(CAST(strftime('%s', 'now') - strftime('%s', MIN(timestamp)) AS "
    "INTEGER), 0) FROM analytics_events";
// The timestamp has one-second resolution; the id, which only grows, orders the rows of one
// second, so that trim drops the oldest of them and newest finds the last one pushed.
constexpr std::string_view TRIM =
    "DELETE FROM analytics_events WHERE id IN (SELECT id FROM analytics_events ORDER BY timestamp "
    "ASC, id ASC LIMIT ?1)";
constexpr std::string_view NEWEST =
    "SELECT id, message\n"
    "                 FROM analytics_events\n"
    "                 ORDER BY timestamp DESC, id DESC\n"
    "                 LIMIT 1";
constexpr std::string_view DELETE_ONE = "DELETE FROM analytics_events WHERE id = ?1";
// What the file holds under the queue's name: its kind, then its columns in order.
constexpr std::string_view SHAPE =
    "SELECT (SELECT type FROM sqlite_master WHERE name = 'analytics_events') || ': ' ||"
    " (SELECT group_concat(name || ' ' || type || iif(pk, ' PRIMARY KEY', ''), ', ')"
    " FROM pragma_table_info('analytics_events'))";
constexpr std::string_view EXPECTED_SHAPE =
    "table: id INTEGER PRIMARY KEY, timestamp DATETIME, message TEXT";

// A file that SQLite could only open for reading, or whose table has another shape than the one
// the statements above write to, would open fine and then fail every push: each new event would
// be lost. It is refused at opening instead, unaltered, so that the caller can choose another
// queue.
std::expected<void, SqliteError> check_usable(SqliteConnection& connection) {
  if (sqlite3_db_readonly(connection.handle(), "main") == 1) {
    return std::unexpected(
        SqliteError{"sqlite3_db_readonly", SQLITE_READONLY, "the queue file can only be read"});
  }
  return {};
}

std::expected<void, SqliteError> check_shape(SqliteConnection& connection) {
  auto shape = connection.prepare_cached(SHAPE);
  if (!shape) return std::unexpected(shape.error());
  auto row = (*shape)->step();
  if (!row) return std::unexpected(row.error());
  auto text = *row ? (*shape)->column_text(0) : std::string();
  if (!text) return std::unexpected(text.error());
  if (*text != EXPECTED_SHAPE) {
    return std::unexpected(SqliteError{
        "PRAGMA table_info", SQLITE_ERROR,
        fmt::format("analytics_events has another shape ({})", text->empty() ? "none" : *text)});
  }
  return {};
}

std::expected<QueueEntryId, SqliteError> to_entry_id(std::int64_t id) {
  if (id < 0) {
    return std::unexpected(
        SqliteError{"sqlite3_column_int64", SQLITE_MISMATCH, fmt::format("id {} is negative", id)});
  }
  return static_cast<QueueEntryId>(id);
}

EventQueueError sqlite_failure(SqliteError error) {
  return EventQueueError{EventQueueError::Sqlite{std::move(error)}};
}

std::string http_failure_text(const HttpFailure& failure) {
  if (failure.text.empty() && failure.status) return fmt::format("HTTP status {}", *failure.status);
  return failure.text;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string EventQueueError::text() const {
  return std::visit(
      Overloaded{
          [](const Sqlite& e) { return fmt::format("sqlite error: {}", e.error.text()); },
          [](const Json& e) { return fmt::format("serialize json error {}", e.error.text); },
          [](const LimitReached&) { return std::string("limit reached error"); },
      },
      value);
}

std::string EventSendError::text() const {
  return std::visit(
      Overloaded{
          [](const NeverSendable& e) {
            return fmt::format("message {} can never be sent: {}", e.id, tracking::text(e.error));
          },
          [](const UnreadableRow& e) {
            return fmt::format("unreadable row removed: {}", e.error.text);
          },
          [](const NetworkFailure& e) {
            return fmt::format("network error for message {}: {}", e.id,
                               http_failure_text(e.failure));
          },
          [](const Rejected& e) {
            return fmt::format("message {} rejected: {}", e.id, http_failure_text(e.failure));
          },
          [](const Sqlite& e) { return fmt::format("sqlite error: {}", e.error.text()); },
          [](const Unremovable& e) {
            return fmt::format("message {} cannot be removed: {}", e.id, e.error.text());
          },
      },
      value);
}

std::string_view EventSendError::kind_text() const {
  return std::visit(Overloaded{
                        [](const NeverSendable&) { return std::string_view("dropped"); },
                        [](const UnreadableRow&) { return std::string_view("unreadable_row"); },
                        [](const NetworkFailure&) { return std::string_view("network"); },
                        [](const Rejected&) { return std::string_view("rejected"); },
                        [](const Sqlite&) { return std::string_view("queue"); },
                        [](const Unremovable&) { return std::string_view("unremoved"); },
                    },
                    value);
}

std::string queue_database_path(const std::string& data_directory) {
  std::string path = data_directory;
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += QUEUE_FILE_NAME;
  // URI file names are on, and SQLite reads any name that begins with "file:" as a URI, whose
  // query could name another file or open none at all. The data directory may come from the
  // environment unchanged; "./" keeps a relative path a plain file name.
  if (!path.starts_with('/')) path.insert(0, "./");
  return path;
}

std::expected<QueueSummary, SqliteError> read_queue_summary(const std::string& path) {
  auto connection = SqliteConnection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX |
                                                     SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE);
  if (!connection) return std::unexpected(connection.error());
  if (auto busy = connection->busy_timeout(0); !busy) return std::unexpected(busy.error());
  auto statement = connection->prepare_cached(SUMMARY);
  if (!statement) return std::unexpected(statement.error());
  auto row = (*statement)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqliteError{"sqlite3_step", SQLITE_DONE, "no row"});
  auto rows = (*statement)->column_int64(0);
  if (!rows) return std::unexpected(rows.error());
  auto age = (*statement)->column_int64(1);
  if (!age) return std::unexpected(age.error());
  return QueueSummary{.rows = *rows, .oldest_age_seconds = *age};
}

std::expected<PersistentAnalyticsEventQueue, SqliteError> PersistentAnalyticsEventQueue::open(
    const std::string& data_directory, std::uint32_t row_limit) {
  // Every failure below drops the connection, which closes it and releases any lock it took.
  auto connection = SqliteConnection::open(queue_database_path(data_directory));
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto done = connection->busy_timeout(0); !done) return std::unexpected(done.error());
  if (auto usable = check_usable(*connection); !usable) return std::unexpected(usable.error());
  if (auto done = connection->exec("PRAGMA locking_mode=EXCLUSIVE"); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = connection->exec(std::string(SCHEMA)); !done)
    return std::unexpected(done.error());
  if (auto shaped = check_shape(*connection); !shaped) return std::unexpected(shaped.error());
  return PersistentAnalyticsEventQueue(std::move(*connection), row_limit);
}

std::expected<void, EventQueueError> PersistentAnalyticsEventQueue::push(Message message) {
  auto text = write_message(message);
  if (!text) return std::unexpected(EventQueueError{EventQueueError::Json{text.error()}});

  {
    auto insert = connection_.prepare_cached(INSERT);
    if (!insert) return std::unexpected(sqlite_failure(insert.error()));
    if (auto done = (*insert)->bind_text(1, *text); !done) {
      return std::unexpected(sqlite_failure(done.error()));
    }
    if (auto done = (*insert)->run(); !done) return std::unexpected(sqlite_failure(done.error()));
  }

  const auto stored_but = [](SqliteError error) {
    return std::unexpected(
        EventQueueError{EventQueueError::Sqlite{std::move(error), /*message_stored=*/true}});
  };
  std::int64_t rows = 0;
  {
    auto count = connection_.prepare_cached(COUNT);
    if (!count) return stored_but(count.error());
    auto row = (*count)->step();
    if (!row) return stored_but(row.error());
    if (*row) {
      auto value = (*count)->column_int64(0);
      if (!value) return stored_but(value.error());
      rows = *value;
    }
  }

  if (rows > static_cast<std::int64_t>(row_limit_)) {
    auto trim = connection_.prepare_cached(TRIM);
    if (!trim) return stored_but(trim.error());
    if (auto done = (*trim)->bind_int64(1, rows - row_limit_); !done) {
      return stored_but(done.error());
    }
    if (auto done = (*trim)->run(); !done) return stored_but(done.error());
  }
  return {};
}

std::expected<std::optional<QueuedMessage>, EventQueueError> PersistentAnalyticsEventQueue::peek() {
  std::int64_t raw_id = 0;
  std::expected<std::string, SqliteError> text;
  std::expected<QueueEntryId, SqliteError> id;
  {
    auto newest = connection_.prepare_cached(NEWEST);
    if (!newest) return std::unexpected(sqlite_failure(newest.error()));
    auto row = (*newest)->step();
    if (!row) return std::unexpected(sqlite_failure(row.error()));
    if (!*row) return std::nullopt;
    // The id is the rowid, which is always an integer; only its sign can be wrong.
    auto stored_id = (*newest)->column_int64(0);
    if (!stored_id) return std::unexpected(sqlite_failure(stored_id.error()));
    raw_id = *stored_id;
    id = to_entry_id(raw_id);
    text = (*newest)->column_text(1);
    // The statement is reset here, before the row may be deleted.
  }

  // A row that cannot be read now never will be. Left in place it would stay the newest and
  // stop delivery for good, so it goes the way of stored text that is no message.
  std::expected<Message, JsonError> message = !id ? std::unexpected(JsonError{id.error().text()})
                                              : !text
                                                  ? std::unexpected(JsonError{text.error().text()})
                                                  : read_message(*text);
  if (message) return QueuedMessage{std::move(*message), *id};

  if (auto deleted = delete_row(raw_id); !deleted) {
    return std::unexpected(sqlite_failure(deleted.error()));
  }
  return std::unexpected(EventQueueError{EventQueueError::Json{std::move(message.error())}});
}

std::expected<void, SqliteError> PersistentAnalyticsEventQueue::remove(QueueEntryId id) {
  auto statement = connection_.prepare_cached(DELETE_ONE);
  if (!statement) return std::unexpected(statement.error());
  if (auto done = (*statement)->bind_uint64(1, id); !done) return done;
  return (*statement)->run();
}

std::expected<void, SqliteError> PersistentAnalyticsEventQueue::delete_row(std::int64_t id) {
  auto statement = connection_.prepare_cached(DELETE_ONE);
  if (!statement) return std::unexpected(statement.error());
  if (auto done = (*statement)->bind_int64(1, id); !done) return done;
  return (*statement)->run();
}

std::expected<void, EventQueueError> InMemoryAnalyticsEventQueue::push(Message message) {
  if (next_id_ == std::numeric_limits<QueueEntryId>::max()) {
    return std::unexpected(EventQueueError{EventQueueError::LimitReached{}});
  }
  entries_.push_back(QueuedMessage{std::move(message), next_id_++});
  while (entries_.size() > capacity_) entries_.pop_front();
  return {};
}

std::expected<std::optional<QueuedMessage>, EventQueueError> InMemoryAnalyticsEventQueue::peek() {
  if (entries_.empty()) return std::nullopt;
  return entries_.back();
}

std::expected<void, SqliteError> InMemoryAnalyticsEventQueue::remove(QueueEntryId id) {
  const auto found = std::ranges::find(entries_, id, &QueuedMessage::id);
  if (found != entries_.end()) entries_.erase(found);
  return {};
}

AnalyticsEventQueue& CombinedAnalyticsEventQueue::inner() {
  return std::visit(
      [](auto& queue) -> AnalyticsEventQueue& {
        if constexpr (std::is_same_v<std::decay_t<decltype(queue)>,
                                     std::unique_ptr<AnalyticsEventQueue>>) {
          return *queue;
        } else {
          return queue;
        }
      },
      queue_);
}

std::expected<void, EventQueueError> CombinedAnalyticsEventQueue::push(Message message) {
  auto pushed = inner().push(message);
  const auto* failure =
      pushed ? nullptr : std::get_if<EventQueueError::Sqlite>(&pushed.error().value);
  if (!failure || failure->message_stored) return pushed;
  if (auto kept = spilled_.push(std::move(message)); !kept) return kept;
  if (on_spill_) on_spill_(pushed.error());
  return {};
}

std::expected<std::optional<QueuedMessage>, EventQueueError> CombinedAnalyticsEventQueue::peek() {
  auto spilled = spilled_.peek();
  if (spilled && *spilled) {
    (*spilled)->id |= SPILLED_ID_BIT;
    return spilled;
  }
  return inner().peek();
}

bool CombinedAnalyticsEventQueue::keeps_on_disk(QueueEntryId id) const {
  return (id & SPILLED_ID_BIT) == 0 &&
         std::holds_alternative<PersistentAnalyticsEventQueue>(queue_);
}

std::expected<void, SqliteError> CombinedAnalyticsEventQueue::remove(QueueEntryId id) {
  if (id & SPILLED_ID_BIT) return spilled_.remove(id & ~SPILLED_ID_BIT);
  return inner().remove(id);
}

}  // namespace oak::tracking
