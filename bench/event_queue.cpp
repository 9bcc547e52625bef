// The cost of the event queue. The persistent queue's push, peek and remove are timed on a real
// file next to a plain SQLite loop on the same disk with the same settings (exclusive locking, no
// busy wait, the same table, one prepared statement per operation, autocommit), which is as fast
// as a push can be; the figure that matters is the ratio between the two. Every write commits and
// syncs on its own, so the disk decides the figures; the plain loop and the queue take turns in
// several rounds, and the medians are printed, so that both see the same disk. The in-memory
// queue's operations are timed for comparison. Goal: a persistent push within 1.5 times the plain
// insert.
//
// Usage: oak_bench_event_queue [directory on the disk to measure] [operations per round]
#include "tracking/queue/event_queue.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using oak::tracking::Batch;
using oak::tracking::InMemoryAnalyticsEventQueue;
using oak::tracking::Json;
using oak::tracking::Message;
using oak::tracking::PersistentAnalyticsEventQueue;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t LIMIT = oak::tracking::QUEUE_ROW_LIMIT;
constexpr int ROUNDS = 7;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// A batch like the crash report: one track with some thirty properties, about 2 KB of JSON.
Message crash_batch() {
  oak::tracking::Track track;
  track.user = oak::tracking::UserId{"5f0c7a52-9d1e-4c8a-a4a1-3c2b9a4f7e11"};
  track.event = "WANDERLY_UNEXPECTED_EXIT";
  Json properties = Json::object();
  properties["exit_code"] = "signal SIGSEGV (core dumped)";
  properties["session_id"] = "0c9b2f4e-8d3a-4e51-9b7f-2a6d1c3e5f70";
  properties["wanderly_version"] = "4.18.2";
  properties["dialog_suppressed"] = false;
  properties["os"] = "linux";
  properties["launcherVersion"] = "1.24.4";
  properties["appId"] = "oak-launcher-light";
  for (int i = 0; i < 24; ++i) {
    properties[fmt::format("fp_property_{:02}", i)] = fmt::format("value-{:040}", i);
  }
  track.properties = properties;
  track.timestamp = oak::DateTime::now_utc();
  track.context = Json{{"network", {{"wifi", true}, {"cellular", false}}}};
  Batch batch;
  batch.batch.push_back(track);
  batch.context = Json{{"direct", true}};
  return batch;
}

// Operations per second of `count` calls of `operation`.
double rate(int count, const std::function<void()>& operation) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) operation();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string fresh_directory(const std::string& base, std::string_view name) {
  const std::string path = base + "/" + std::string(name);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// The plain loop's database: the queue's file settings and table, written through the C API.
class PlainDatabase {
 public:
  explicit PlainDatabase(const std::string& directory) {
    const std::string path = directory + "/analytics_queue.db";
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                            SQLITE_OPEN_EXRESCODE,
                        nullptr) != SQLITE_OK) {
      die("cannot open the plain database");
    }
    sqlite3_busy_timeout(db_, 0);
    const char* setup =
        "PRAGMA locking_mode=EXCLUSIVE;"
        "CREATE TABLE IF NOT EXISTS analytics_events ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " timestamp DATETIME NOT NULL DEFAULT (DATETIME('now')),"
        " message TEXT NOT NULL);";
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    insert_ = prepare("INSERT INTO analytics_events (message) VALUES (?1)");
    delete_oldest_ =
        prepare("DELETE FROM analytics_events WHERE id = (SELECT MIN(id) FROM analytics_events)");
  }
  ~PlainDatabase() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(delete_oldest_);
    sqlite3_close(db_);
  }
  PlainDatabase(const PlainDatabase&) = delete;
  PlainDatabase& operator=(const PlainDatabase&) = delete;

  void insert(const std::string& text) {
    sqlite3_bind_text(insert_, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    run(insert_);
  }
  void delete_oldest() { run(delete_oldest_); }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      die(sqlite3_errmsg(db_));
    }
    return statement;
  }
  void run(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(statement);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_oldest_ = nullptr;
};

PersistentAnalyticsEventQueue open_queue(const std::string& directory, std::uint32_t limit) {
  auto queue = PersistentAnalyticsEventQueue::open(directory, limit);
  if (!queue) die(queue.error().text());
  return std::move(*queue);
}

template <class Queue>
void push(Queue& queue, const Message& message) {
  if (auto pushed = queue.push(message); !pushed) die(pushed.error().text());
}

template <class Queue>
oak::tracking::QueuedMessage peek(Queue& queue) {
  auto peeked = queue.peek();
  if (!peeked) die(peeked.error().text());
  if (!*peeked) die("peek found nothing");
  return std::move(**peeked);
}

template <class Queue>
void peek_and_remove(Queue& queue) {
  if (auto removed = queue.remove(peek(queue).id); !removed) die(removed.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmpdir = getenv("TMPDIR");
  const std::string parent = argc > 1 ? argv[1] : (tmpdir && *tmpdir ? tmpdir : "/tmp");
  const int count = argc > 2 ? std::atoi(argv[2]) : 100;
  if (count <= 0) die("the number of operations must be positive");
  const std::string base = parent + "/oak-bench-event-queue";
  std::filesystem::create_directories(base);

  const Message message = crash_batch();
  const std::string text = oak::tracking::write_message(message).value();
  struct statfs disk {};
  statfs(base.c_str(), &disk);
  fmt::print("directory {} (file system type 0x{:x}), message {} bytes\n", base,
             static_cast<unsigned long>(disk.f_type), text.size());
  fmt::print("{} rounds of {} operations each, medians\n\n", ROUNDS, count);

  // Below the limit a push runs insert and count; at the limit it also trims the oldest row,
  // which is a second write, so its plain counterpart is an insert and a delete.
  PlainDatabase plain(fresh_directory(base, "plain"));
  PlainDatabase plain_full(fresh_directory(base, "plain-full"));
  auto below = open_queue(fresh_directory(base, "below"), ROUNDS * count + 1);
  auto full = open_queue(fresh_directory(base, "full"), LIMIT);
  for (std::uint32_t i = 0; i < LIMIT; ++i) {
    plain_full.insert(text);
    push(full, message);
  }

  std::vector<double> plain_insert, push_below, push_below_ratio, plain_insert_delete, push_full,
      push_full_ratio, push_full_ratio_to_insert_delete;
  for (int round = 0; round < ROUNDS; ++round) {
    const double raw = rate(count, [&] { plain.insert(text); });
    const double queued = rate(count, [&] { push(below, message); });
    const double raw_full = rate(count, [&] {
      plain_full.insert(text);
      plain_full.delete_oldest();
    });
    const double queued_full = rate(count, [&] { push(full, message); });
    plain_insert.push_back(raw);
    push_below.push_back(queued);
    push_below_ratio.push_back(raw / queued);
    plain_insert_delete.push_back(raw_full);
    push_full.push_back(queued_full);
    push_full_ratio.push_back(raw / queued_full);
    push_full_ratio_to_insert_delete.push_back(raw_full / queued_full);
  }
  // The queue below the limit now holds ROUNDS * count rows; remove takes them newest first, as
  // the send loop does after each delivery.
  std::vector<double> peeks, removes;
  for (int round = 0; round < ROUNDS; ++round) {
    peeks.push_back(rate(count, [&] { peek(full); }));
    removes.push_back(rate(count, [&] { peek_and_remove(below); }));
  }

  fmt::print("plain INSERT                     {:10.0f} /s\n", median(plain_insert));
  fmt::print("push below the limit             {:10.0f} /s   {:.2f}x the plain insert\n",
             median(push_below), median(push_below_ratio));
  fmt::print("plain INSERT + DELETE oldest     {:10.0f} /s\n", median(plain_insert_delete));
  fmt::print(
      "push at the limit (with trim)    {:10.0f} /s   {:.2f}x the plain insert, {:.2f}x the "
      "plain insert + delete\n",
      median(push_full), median(push_full_ratio), median(push_full_ratio_to_insert_delete));
  fmt::print("peek (200 rows)                  {:10.0f} /s\n", median(peeks));
  fmt::print("peek + remove                    {:10.0f} /s\n\n", median(removes));

  // In memory the cost is that of copying the message in and out.
  const int memory_count = 100'000;
  InMemoryAnalyticsEventQueue memory;
  fmt::print("in-memory push                   {:10.0f} /s\n",
             rate(memory_count, [&] { push(memory, message); }));
  fmt::print("in-memory peek                   {:10.0f} /s\n",
             rate(memory_count, [&] { peek(memory); }));
  fmt::print("in-memory push + peek + remove   {:10.0f} /s\n", rate(memory_count, [&] {
               push(memory, message);
               peek_and_remove(memory);
             }));

  std::filesystem::remove_all(base);
  return 0;
}
