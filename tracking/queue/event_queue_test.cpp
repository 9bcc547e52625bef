/*
 * Checks that the event queues hand out the newest entry first, forget entries by id, trim to
 * their limit and report what the storage refuses. The shared cases run through the combined queue
 * twice, once over a file and once in memory. The file cases mostly open a queue, close it by
 * leaving a scope, alter or inspect the file through a separate connection, and open it again;
 * that order matters because an open queue holds its file. To see the lock from outside, a test
 * starts this same binary as a second process, which tries the open during static initialization
 * and answers on standard output.
 */
#include "tracking/queue/event_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/permissions.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace oak::tracking {

// Sets the in-memory queue's id counter directly, so a test can stand next to the end of the id
// range without pushing that many entries. It sits outside the unnamed namespace because a type
// declared in there would be a different one from any the queue's header could name.
struct InMemoryQueueTestAccess {
  static void set_next_id(InMemoryAnalyticsEventQueue& queue, QueueEntryId next_id) {
    queue.next_id_ = next_id;
  }
};

namespace {

// The data directory in which a copy of this test binary tries to open the queue; see
// open_queue_as_second_process.
constexpr const char* CHILD_DATA_DIR_VARIABLE = "OAK_QUEUE_TEST_OPEN_IN";
// Marks the child's answer, so the parent can find it even when other output surrounds it.
constexpr std::string_view CHILD_RESULT_PREFIX = "open result: ";

// A copy of this binary started with CHILD_DATA_DIR_VARIABLE set opens the queue in that
// directory, prints the outcome and ends before any test runs.
[[maybe_unused]] const bool child_ran = [] {
  // Runs as the initializer of a namespace-scope constant, hence before main. In an ordinary test
  // run the variable is unset and the initializer returns without touching a queue.
  const char* data_directory = getenv(CHILD_DATA_DIR_VARIABLE);
  if (data_directory == nullptr) return false;
  auto queue = PersistentAnalyticsEventQueue::open(data_directory);
  // A string_view need not end in a null byte, so the prefix is printed with an explicit length. A
  // refused open is an answer like any other: it travels in the text, and the exit status stays 0.
  std::printf("%.*s%s\n", static_cast<int>(CHILD_RESULT_PREFIX.size()), CHILD_RESULT_PREFIX.data(),
              queue ? "ok" : queue.error().text().c_str());
  // _Exit does not flush stdio buffers; without this flush the answer could be lost when stdout is
  // a pipe.
  std::fflush(stdout);
  std::_Exit(0);
}();

// What another process gets when it opens the queue in `data_directory`: "ok" or the error text.
std::string open_queue_as_second_process(const std::string& data_directory) {
  // The link is resolved here in the parent, giving the real path of the running test binary to
  // start again.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  testing::SpawnOptions options;
  options.set_env = {fmt::format("{}={}", CHILD_DATA_DIR_VARIABLE, data_directory)};
  options.capture_output = true;
  auto child = testing::Subprocess::start({self}, std::move(options));
  const int status = child.wait();
  // A non-zero status means that the child broke down, not that the open was refused. EXPECT is
  // used because the ASSERT macros need a function returning void.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.stderr_text();
  const std::string& out = child.stdout_text();
  const std::size_t start = out.find(CHILD_RESULT_PREFIX);
  if (start == std::string::npos) return "no result: " + out;
  const std::size_t end = out.find('\n', start);
  // For "open result: ok" and a newline, start is 0, the prefix is 13 long and end is 15, which
  // leaves 2 characters, "ok". Without a newline end is npos, the length becomes huge, and substr
  // stops at the end of the output.
  return out.substr(start + CHILD_RESULT_PREFIX.size(), end - start - CHILD_RESULT_PREFIX.size());
}

// Builds the same record for the same `n`, so a test can compare what comes out of a queue with a
// fresh `track(n)` instead of keeping the original.
Track track(int n) {
  Track record;
  record.user = AnonymousId{"anonymous-1"};
  record.event = fmt::format("event {}", n);
  record.properties = Json{{"n", n}};
  record.timestamp = DateTime{1'700'000'000 + n, 0, 0};
  return record;
}

std::string event_of(const Message& message) {
  const Track* t = std::get_if<Track>(&message);
  return t != nullptr ? t->event : "not a track";
}

// Peeks and removes until the queue is empty: the entries newest first.
std::vector<QueuedMessage> drain(AnalyticsEventQueue& queue) {
  std::vector<QueuedMessage> entries;
  // The bound ends the loop if a remove reports success but leaves the entry in place; otherwise
  // the same entry would be peeked forever.
  for (int guard = 0; guard < 1000; ++guard) {
    auto peeked = queue.peek();
    // The error text is evaluated only when the expectation fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(peeked.has_value()) << peeked.error().text();
    if (!peeked || !*peeked) break;
    entries.push_back(**peeked);
    auto removed = queue.remove((*peeked)->id);
    EXPECT_TRUE(removed.has_value()) << removed.error().text();
    if (!removed) break;
  }
  return entries;
}

// A failed ASSERT leaves this helper but not the calling test, which is marked as failed and runs
// on.
void push_ok(AnalyticsEventQueue& queue, Message message) {
  auto pushed = queue.push(std::move(message));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().text();
}

// Both implementations behind the combined queue that the analytics client holds.
struct Persistent {
  // Gives null when the open fails, which SetUp turns into a fatal failure, so no test body runs
  // without a queue.
  static std::unique_ptr<AnalyticsEventQueue> open(const testing::TempDir& dir) {
    auto queue = PersistentAnalyticsEventQueue::open(dir.path());
    EXPECT_TRUE(queue.has_value()) << queue.error().text();
    if (!queue) return nullptr;
    return std::make_unique<CombinedAnalyticsEventQueue>(std::move(*queue));
  }
};
struct InMemory {
  static std::unique_ptr<AnalyticsEventQueue> open(const testing::TempDir&) {
    return std::make_unique<CombinedAnalyticsEventQueue>(InMemoryAnalyticsEventQueue());
  }
};
// Puts the implementation's name instead of an index into the typed test names, as in
// EventQueueTest/Persistent.
struct KindNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, Persistent> ? "Persistent" : "InMemory";
  }
};

// Gives each typed test a fresh queue in a temporary directory of its own. The in-memory kind
// ignores the directory.
template <class Kind>
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = Kind::open(dir_);
    ASSERT_NE(queue_, nullptr);
  }
  // Declared before the queue because members are destroyed in reverse order: the queue closes its
  // file before the directory object goes.
  testing::TempDir dir_;
  std::unique_ptr<AnalyticsEventQueue> queue_;
};
using QueueKinds = ::testing::Types<Persistent, InMemory>;
TYPED_TEST_SUITE(EventQueueTest, QueueKinds, KindNames);

// All pushes fall within a second or two, so the persistent queue has to order rows of the same
// timestamp by their id.
TYPED_TEST(EventQueueTest, KeepsTheNewestEntriesUpToTheLimit) {
  // Pushes 201 entries, one more than the 200 expected to stay, so exactly event 0 has to go.
  for (int n = 0; n <= 200; ++n) push_ok(*this->queue_, track(n));
  const auto entries = drain(*this->queue_);
  ASSERT_EQ(entries.size(), 200u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 0 must hold event 200 and index 199 event 1; event 0 has been trimmed.
    EXPECT_EQ(event_of(entries[i].message), fmt::format("event {}", 200 - i));
    if (i > 0) {
      EXPECT_LT(entries[i].id, entries[i - 1].id);
    }
  }
}

TYPED_TEST(EventQueueTest, PeekGivesTheNewestAndRemoveForgetsOnlyThatId) {
  AnalyticsEventQueue& queue = *this->queue_;
  auto empty = queue.peek();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  // Removing an id that the queue does not hold succeeds, here even on an empty queue. Callers can
  // therefore repeat a remove without first asking whether the entry is still there.
  EXPECT_TRUE(queue.remove(1));

  push_ok(queue, track(1));
  push_ok(queue, track(2));
  auto newest = queue.peek();
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->message, Message(track(2)));
  // Peeking does not remove.
  EXPECT_EQ(queue.peek(), newest);

  // An id far above those handed out must not match anything, least of all the newest entry.
  EXPECT_TRUE(queue.remove((*newest)->id + 1000));
  EXPECT_EQ(queue.peek(), newest);
  EXPECT_TRUE(queue.remove((*newest)->id));
  // The second remove of the same id must succeed too, and must not take the entry that has become
  // the newest.
  EXPECT_TRUE(queue.remove((*newest)->id));

  const auto rest = drain(queue);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].message, Message(track(1)));
  EXPECT_LT(rest[0].id, (*newest)->id);
}

TYPED_TEST(EventQueueTest, BatchOfAnonymousEntriesComesBackEqual) {
  // The second field is non-zero here, unlike in `track`, so equality fails if storing the message
  // loses it.
  const DateTime at{1'700'000'000, 500'000'000, 0};
  Track crash;
  crash.user = AnonymousId{"a-1"};
  crash.event = "WANDERLY_UNEXPECTED_EXIT";
  crash.properties = Json{{"exit_code", "signal SIGSEGV (core dumped)"}};
  crash.timestamp = at;
  Identify identify;
  identify.user = AnonymousId{"a-1"};
  identify.traits = Json::object();
  identify.timestamp = at;
  Batch batch;
  batch.batch = {crash, identify};
  batch.context = Json{{"direct", true}};
  push_ok(*this->queue_, batch);
  auto peeked = this->queue_->peek();
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ((*peeked)->message, Message(batch));
  // The written form is compared as well as the value, so a change that message equality does not
  // notice would still show in the text.
  auto text = write_message((*peeked)->message);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text, write_message(batch));
}

TEST(InMemoryEventQueue, IdsCountUpByOneUntilTheyRunOut) {
  InMemoryAnalyticsEventQueue queue;
  push_ok(queue, track(1));
  push_ok(queue, track(2));
  EXPECT_EQ(queue.peek().value()->id, 2u);

  constexpr QueueEntryId max = std::numeric_limits<QueueEntryId>::max();
  // With the counter at max - 1, the next push takes that id and the one after it is refused, so
  // max itself is not handed out.
  InMemoryQueueTestAccess::set_next_id(queue, max - 1);
  push_ok(queue, track(3));
  auto exhausted = queue.push(track(4));
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), EventQueueError{EventQueueError::LimitReached{}});
  EXPECT_EQ(exhausted.error().text(), "limit reached error");
  // Entries 1, 2 and 3 remain: the refused push neither stored its message nor pushed out an older
  // one.
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.peek().value(), std::optional(QueuedMessage{track(3), max - 1}));
}

// Runs `sql` on the queue file of `dir` through a connection of its own; the queue must be
// closed, since it holds the file.
void run_sql(const testing::TempDir& dir, const std::string& sql) {
  // A failed ASSERT only leaves this helper. Tests that depend on the SQL having worked check its
  // effect themselves, for example by counting rows. The connection closes on return, which frees
  // the file for the next open.
  auto connection = SqliteConnection::open(queue_database_path(dir.path()));
  ASSERT_TRUE(connection.has_value()) << connection.error().text();
  auto done = connection->exec(sql);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

// Gives -1 for any failure, a value that cannot be mistaken for a count. Like `run_sql` it needs
// the queue closed first.
std::int64_t row_count(const testing::TempDir& dir) {
  auto connection = SqliteConnection::open(queue_database_path(dir.path()));
  if (!connection) return -1;
  auto count = connection->prepare_cached("SELECT COUNT(*) FROM analytics_events");
  // A step that fails and a step that yields no row both read as false here and end in -1.
  if (!count || !(*count)->step().value_or(false)) return -1;
  return (*count)->column_int64(0).value_or(-1);
}

// Writes a message as an SQL string literal. A quote inside is doubled, so it's becomes 'it''s'
// and does not end the literal early.
std::string sql_text(const Message& message) {
  std::string text = write_message(message).value_or("");
  std::string quoted = "'";
  // Both branches are built as std::string because the conditional operator needs a common type
  // for them.
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

TEST(PersistentEventQueue, KeepsItsRowsAcrossReopeningAndNeverReusesIds) {
  testing::TempDir dir;
  QueueEntryId newest_id = 0;
  {
    auto queue = PersistentAnalyticsEventQueue::open(dir.path());
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    push_ok(*queue, track(1));
    push_ok(*queue, track(2));
    // Kept beyond the scope that closes the queue, to be compared with an id assigned after
    // reopening.
    newest_id = queue->peek().value()->id;
  }
  auto queue = PersistentAnalyticsEventQueue::open(dir.path());
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  // Removing the highest id first is what makes the check bite: SQLite would give a plain integer
  // key its highest remaining value plus one. With ids 1 and 2 and 2 removed, that would be 2
  // again, whereas the test demands more than 2.
  ASSERT_TRUE(queue->remove(newest_id));
  push_ok(*queue, track(3));
  const auto entries = drain(*queue);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, Message(track(3)));
  EXPECT_GT(entries[0].id, newest_id);
  EXPECT_EQ(entries[1].message, Message(track(1)));
}

// A row that cannot be read back is deleted by the peek that meets it, and the peek after it
// goes on with the rows behind it.
TEST(PersistentEventQueue, PeekDeletesUnreadableRows) {
  struct Case {
    const char* name;
    std::string id;
    std::string message;
    std::string reported;  // part of the reading error
  };
  // An id of NULL lets SQLite assign the next one, so those rows fail on their message alone. The
  // last case is the reverse: its message is well formed and only the id cannot be read.
  const Case cases[] = {
      {"blob", "NULL", "X'7B7D'", "BLOB"},
      {"invalid UTF-8", "NULL", "CAST(X'7B22FF227D' AS TEXT)", "UTF-8"},
      {"not JSON", "NULL", "'not json'", ""},
      {"no message form", "NULL", "'{\"userId\":\"u\"}'", "untagged enum Message"},
      {"record without timestamp", "NULL", "'{\"userId\":\"u\",\"event\":\"e\",\"properties\":{}}'",
       "untagged enum Message"},
      {"negative id", "-5", sql_text(track(9)), "negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      auto queue = PersistentAnalyticsEventQueue::open(dir.path());
      ASSERT_TRUE(queue.has_value()) << queue.error().text();
      // The readable row that has to survive behind the bad one.
      push_ok(*queue, track(1));
    }
    // An hour ahead, so that the bad row is the newest whatever its id.
    run_sql(dir, fmt::format("INSERT INTO analytics_events (id, timestamp, message) VALUES ({}, "
                             "DATETIME('now', '+1 hour'), {})",
                             c.id, c.message));
    // Makes sure that the insert took effect; otherwise the peek below would simply find the good
    // row.
    ASSERT_EQ(row_count(dir), 2);

    auto queue = PersistentAnalyticsEventQueue::open(dir.path());
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    auto unreadable = queue->peek();
    ASSERT_FALSE(unreadable.has_value());
    // The Json kind tells the caller that the row is unreadable and already gone. The send loop
    // relies on this and does not try to remove such a row itself.
    const auto* json = std::get_if<EventQueueError::Json>(&unreadable.error().value);
    ASSERT_NE(json, nullptr) << unreadable.error().text();
    EXPECT_NE(json->error.text.find(c.reported), std::string::npos) << json->error.text;

    // Rows come newest first, so the good row can only appear here if the previous peek really
    // deleted the bad one.
    auto next = queue->peek();
    ASSERT_TRUE(next && *next) << (next ? "empty" : next.error().text());
    EXPECT_EQ((*next)->message, Message(track(1)));
  }
}

// A trigger that refuses deletes stands in for a disk that fails to write them.
TEST(PersistentEventQueue, FailedDeletesAreReportedAndLoseNothing) {
  testing::TempDir dir;
  {
    // This first open creates the table, which must exist before a trigger can be attached to it.
    auto queue = PersistentAnalyticsEventQueue::open(dir.path());
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
  }
  run_sql(dir,
          "CREATE TRIGGER refuse_deletes BEFORE DELETE ON analytics_events "
          "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;");

  {
    // The limit of 1 makes the second push need a delete, which the trigger then refuses.
    auto queue = PersistentAnalyticsEventQueue::open(dir.path(), 1);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    push_ok(*queue, track(1));
    // Over the limit: the trim fails, the new message stays.
    auto over = queue->push(track(2));
    ASSERT_FALSE(over.has_value());
    ASSERT_TRUE(std::holds_alternative<EventQueueError::Sqlite>(over.error().value));
    EXPECT_EQ(
        over.error().text(),
        "sqlite error: sqlite3_step: deletes refused (code 1811)");  // SQLITE_CONSTRAINT_TRIGGER
    auto newest = queue->peek();
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->message, Message(track(2)));

    // The error comes back with SQLite's own message, and the row stays, as the count below
    // confirms.
    auto removed = queue->remove((*newest)->id);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, "deletes refused");
  }
  // Both pushed rows are there, one more than the limit, since neither the trim nor the remove
  // could delete.
  EXPECT_EQ(row_count(dir), 2);

  // The bad row is dated an hour ahead so that the next peek meets it first.
  run_sql(dir,
          "INSERT INTO analytics_events (timestamp, message) VALUES "
          "(DATETIME('now', '+1 hour'), X'00')");
  {
    auto queue = PersistentAnalyticsEventQueue::open(dir.path());
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    auto unreadable = queue->peek();
    ASSERT_FALSE(unreadable.has_value());
    // The same peek that gives a Json error after deleting a row gives an Sqlite error when the
    // delete fails. The kind thus says whether the row is gone; reporting it as Json here would
    // claim a removal that did not happen.
    ASSERT_TRUE(std::holds_alternative<EventQueueError::Sqlite>(unreadable.error().value))
        << unreadable.error().text();
  }
  EXPECT_EQ(row_count(dir), 3);

  // Once deletes work again, the row goes.
  run_sql(dir, "DROP TRIGGER refuse_deletes");
  auto queue = PersistentAnalyticsEventQueue::open(dir.path());
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  // This peek still returns an error, because it is the one that meets the bad row, but now it can
  // delete it. The following peek reaches the newest readable row.
  EXPECT_FALSE(queue->peek().has_value());
  EXPECT_EQ(queue->peek().value()->message, Message(track(2)));
}

// A file that opens but could not take a push is refused at once and left exactly as it was.
TEST(PersistentEventQueue, RefusesAFileThatCouldNotStoreAndLeavesItAlone) {
  // The closing parenthesis is left off, so that each case can either close the statement or
  // append a column first.
  const std::string queue_table =
      "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME "
      "NOT NULL DEFAULT (DATETIME('now')), message TEXT NOT NULL";
  struct Case {
    std::string name;
    std::string sql;
    bool read_only;
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {"read-only file", queue_table + "); INSERT INTO analytics_events (message) VALUES ('{}')",
       true, "sqlite3_db_readonly: the queue file can only be read (code 8)"},
      {"missing column", "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY, message TEXT)",
       false, "(table: id INTEGER PRIMARY KEY, message TEXT)"},
      {"extra column", queue_table + ", note TEXT)", false, ", note TEXT)"},
      {"extra NOT NULL column", queue_table + ", owner TEXT NOT NULL)", false, ", owner TEXT)"},
      {"view", "CREATE VIEW analytics_events AS SELECT 1 AS id, 2 AS timestamp, 3 AS message",
       false, "(view: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    run_sql(dir, c.sql);
    const std::string file = dir / "analytics_queue.db";
    // Replaces the whole mode with owner read; this comes after `run_sql`, which has to write the
    // file.
    if (c.read_only) std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    const std::string before = testing::read_file(file);

    std::string error;
    // Only the text leaves the lambda. The queue itself is closed inside it, so the comparison
    // below sees the file after open and close.
    testing::run_without_permission_override([&] {
      auto queue = PersistentAnalyticsEventQueue::open(dir.path());
      error = queue ? "opened" : queue.error().text();
    });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(testing::read_file(file), before);
    // A journal left behind would be a trace of a write as well, even if the database file had the
    // same bytes.
    EXPECT_FALSE(std::filesystem::exists(dir / "analytics_queue.db-journal"));
  }
}

// A trigger that refuses inserts stands in for a disk that is full: the message is kept in memory
// for this run, handed out first, and removed by its own id; the file is left as it was.
TEST(CombinedEventQueue, KeepsInMemoryWhatTheFileCouldNotStore) {
  testing::TempDir dir;
  {
    auto queue = PersistentAnalyticsEventQueue::open(dir.path());
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    // This message reaches the file before inserts are refused and gets id 1.
    push_ok(*queue, track(1));
  }
  run_sql(dir,
          "CREATE TRIGGER refuse_inserts BEFORE INSERT ON analytics_events "
          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  {
    auto persistent = PersistentAnalyticsEventQueue::open(dir.path());
    ASSERT_TRUE(persistent.has_value()) << persistent.error().text();
    // Declared before the queue because the callback holds a reference to it and must not outlive
    // it.
    std::vector<std::string> spills;
    CombinedAnalyticsEventQueue queue(std::move(*persistent), [&](const EventQueueError& error) {
      spills.push_back(error.text());
    });

    // The push succeeds for the caller although the file refused it; the file's error goes to the
    // callback instead, once for this message.
    push_ok(queue, track(2));
    EXPECT_EQ(spills, std::vector<std::string>{
                          "sqlite error: sqlite3_step: database or disk is full (code 1811)"});
    const auto entries = drain(queue);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(event_of(entries[0].message), "event 2");
    EXPECT_EQ(event_of(entries[1].message), "event 1");
    // The entry from the file keeps its own id next to the one held in memory, so each remove
    // reaches the right store.
    EXPECT_EQ(entries[1].id, 1u);
  }
  // Event 1 was deleted by the drain, which the trigger does not hinder, and event 2 was not
  // written to the file at any point.
  EXPECT_EQ(row_count(dir), 0);
}

TEST(PersistentEventQueue, RemoveOfAnIdBeyondSignedRangeFails) {
  testing::TempDir dir;
  auto queue = PersistentAnalyticsEventQueue::open(dir.path());
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  // SQLite integers are signed 64-bit. This is the largest, 2^63 - 1, so the call goes through and
  // merely finds no row.
  EXPECT_TRUE(queue->remove(9223372036854775807u));
  auto removed = queue->remove(9223372036854775808u);
  ASSERT_FALSE(removed.has_value());
  // One more, 2^63, does not fit. The named call shows that the id is refused while it is bound,
  // before any statement could delete a row under a wrapped, negative id.
  EXPECT_EQ(removed.error().call, "sqlite3_bind_int64");
}

TEST(PersistentEventQueue, HeldFileRefusesAnotherProcessUntilClosed) {
  testing::TempDir dir;
  const std::string busy = "sqlite3_exec: database is locked (code 5)";
  // First on a new file, then on the existing one, whose open writes nothing.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      auto queue = PersistentAnalyticsEventQueue::open(dir.path());
      ASSERT_TRUE(queue.has_value()) << queue.error().text();
      // The open alone holds the file.
      EXPECT_EQ(open_queue_as_second_process(dir.path()), busy);
      push_ok(*queue, track(round));
      EXPECT_EQ(open_queue_as_second_process(dir.path()), busy);
      ASSERT_TRUE(queue->peek());
      EXPECT_EQ(open_queue_as_second_process(dir.path()), busy);
    }
    // This process is still running, so it is the closing of the queue that frees the file, not
    // the end of the process.
    EXPECT_EQ(open_queue_as_second_process(dir.path()), "ok");
  }
}

TEST(PersistentEventQueue, FileNameIsNeverReadAsUri) {
  struct Case {
    const char* data_directory;
    const char* path;
  };
  // A relative directory gets "./" in front, so "file:data" turns into a path that no longer
  // begins with "file:", the start by which SQLite recognizes a URI. An absolute path already
  // begins with a slash and stays as it is, without a doubled slash at the join.
  const Case cases[] = {
      {"/data", "/data/analytics_queue.db"},
      {"/data/", "/data/analytics_queue.db"},
      {"data", "./data/analytics_queue.db"},
      {"file:data", "./file:data/analytics_queue.db"},
      {"file:/data?mode=memory", "./file:/data?mode=memory/analytics_queue.db"},
      {"", "./analytics_queue.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_directory);
    EXPECT_EQ(queue_database_path(c.data_directory), c.path);
  }

  // A directory whose name reads as a URI asking for a database in memory: the queue must land
  // in the real file beneath it, and still be there after reopening.
  testing::TempDir dir;
  // Lets the relative directory name resolve inside the temporary directory. Declared after `dir`,
  // so it is destroyed first.
  testing::ScopedWorkingDirectory in_dir(dir.path());
  const std::string data_directory = "file:queue?mode=memory";
  std::filesystem::create_directory(data_directory);
  {
    auto queue = PersistentAnalyticsEventQueue::open(data_directory);
    ASSERT_TRUE(queue.has_value()) << queue.error().text();
    push_ok(*queue, track(1));
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file:queue?mode=memory/analytics_queue.db"));
  auto queue = PersistentAnalyticsEventQueue::open(data_directory);
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  EXPECT_EQ(queue->peek().value()->message, Message(track(1)));
}

// A launcher started by this process must not inherit the queue file.
TEST(PersistentEventQueue, FileIsOpenedCloseOnExec) {
  testing::TempDir dir;
  auto queue = PersistentAnalyticsEventQueue::open(dir.path());
  ASSERT_TRUE(queue.has_value()) << queue.error().text();
  push_ok(*queue, track(1));
  // The links under /proc/self/fd show resolved paths, so the expected path has to be resolved
  // too, or a symlink in the temporary directory's path would prevent a match.
  const auto database = std::filesystem::canonical(dir / "analytics_queue.db");
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A link that cannot be read gives an empty path and no exception, and is skipped like one to
    // another file.
    if (std::filesystem::read_symlink(entry.path(), error) != database) continue;
    ++found;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // The fdinfo file starts with pairs such as "pos: 0" and "flags: 02100002"; the loop stops
    // with the value of the flags line in `flags`.
    while (info >> key >> flags && key != "flags:") {
    }
    SCOPED_TRACE(flags);
    // The kernel prints the flags in octal, hence base 8.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u);
  }
  // Without this the test would pass when no descriptor matched at all. The exact number is left
  // open.
  EXPECT_GT(found, 0);
}

TEST(EventQueueErrors, TextsAndKinds) {
  const SqliteError busy{"sqlite3_step", 5, "database is locked"};
  // No status stands for a request that got no HTTP answer.
  const HttpFailure refused{std::nullopt, "Couldn't connect to server"};
  struct Case {
    EventSendError error;
    const char* text;
    const char* kind;
  };
  // Pins the log texts together with the kinds, which the send loop's reports use as tag and
  // grouping key; renaming a kind regroups those reports. The last case uses the largest 64-bit id
  // to show that ids are printed unsigned.
  const Case cases[] = {
      {{EventSendError::NeverSendable{7, NetworkError{HttpFailure{400, "HTTP status 400"}}}},
       "message 7 can never be sent: Network error",
       "dropped"},
      {{EventSendError::NeverSendable{8, MessageTooLarge{}}},
       "message 8 can never be sent: message too large",
       "dropped"},
      {{EventSendError::UnreadableRow{JsonError{"expected value at line 1 column 1"}}},
       "unreadable row removed: expected value at line 1 column 1",
       "unreadable_row"},
      {{EventSendError::NetworkFailure{9, refused}},
       "network error for message 9: Couldn't connect to server",
       "network"},
      {{EventSendError::Rejected{10, HttpFailure{401, "HTTP status 401"}}},
       "message 10 rejected: HTTP status 401",
       "rejected"},
      {{EventSendError::Sqlite{busy}},
       "sqlite error: sqlite3_step: database is locked (code 5)",
       "queue"},
      {{EventSendError::Unremovable{18446744073709551615u, busy}},
       "message 18446744073709551615 cannot be removed: sqlite3_step: database is locked (code 5)",
       "unremoved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.kind_text(), c.kind);
  }

  EXPECT_EQ((EventQueueError{EventQueueError::Sqlite{busy}}.text()),
            "sqlite error: sqlite3_step: database is locked (code 5)");
  EXPECT_EQ((EventQueueError{EventQueueError::Json{JsonError{"year"}}}.text()),
            "serialize json error year");
  EXPECT_EQ(EventQueueError{EventQueueError::LimitReached{}}.text(), "limit reached error");
}

}  // namespace
}  // namespace oak::tracking
