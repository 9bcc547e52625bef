// The cost of the event queue. The persistent queue's push, peek and remove are timed on a real
// file next to a plain SQLite insert loop on the same disk with the same settings (exclusive
// locking, no busy wait, the same table, autocommit), which is as fast as a push can be; the
// figure that matters is the ratio between the two. The in-memory queue's operations are timed
// for comparison. Goal: a persistent push within 1.5 times the plain insert.
//
// Usage: oak_bench_event_queue [directory on the disk to measure] [operations per figure]
#include "tracking/queue/event_queue.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using oak::tracking::Batch;
using oak::tracking::InMemoryAnalyticsEventQueue;
using oak::tracking::Json;
using oak::tracking::Message;
using oak::tracking::PersistentAnalyticsEventQueue;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t LIMIT = oak::tracking::QUEUE_ROW_LIMIT;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// A batch like the crash report: one track with some thirty properties, about 1.3 KB of JSON.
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

double per_second(int operations, Clock::duration elapsed) {
  return operations / std::chrono::duration<double>(elapsed).count();
}

std::string fresh_directory(const std::string& base, std::string_view name) {
  const std::string path = base + "/" + std::string(name);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// The plain loop: the queue's file settings and table, one prepared INSERT (and, to keep the
// table at the limit, one prepared DELETE of the oldest row) per operation, each in autocommit.
double raw_inserts_per_second(const std::string& directory, const std::string& text, int count,
                              bool delete_oldest) {
  const std::string path = directory + "/analytics_queue.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          path.c_str(), &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
          nullptr) != SQLITE_OK) {
    die("cannot open the plain database");
  }
  sqlite3_busy_timeout(db, 0);
  const char* setup =
      "PRAGMA locking_mode=EXCLUSIVE;"
      "CREATE TABLE IF NOT EXISTS analytics_events ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " timestamp DATETIME NOT NULL DEFAULT (DATETIME('now')),"
      " message TEXT NOT NULL);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO analytics_events (message) VALUES (?1)", -1, &insert,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "DELETE FROM analytics_events WHERE id = (SELECT MIN(id) FROM "
                     "analytics_events)",
                     -1, &remove, nullptr);
  const auto insert_one = [&] {
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  };
  if (delete_oldest) {
    for (std::uint32_t i = 0; i < LIMIT; ++i) insert_one();
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    insert_one();
    if (delete_oldest) {
      if (sqlite3_step(remove) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(remove);
    }
  }
  const auto elapsed = Clock::now() - start;
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(db);
  return per_second(count, elapsed);
}

PersistentAnalyticsEventQueue open_queue(const std::string& directory, std::uint32_t limit) {
  auto queue = PersistentAnalyticsEventQueue::open(directory, limit);
  if (!queue) die(queue.error().text());
  return std::move(*queue);
}

template <class Queue>
double pushes_per_second(Queue& queue, const Message& message, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto pushed = queue.push(message); !pushed) die(pushed.error().text());
  }
  return per_second(count, Clock::now() - start);
}

template <class Queue>
double peeks_per_second(Queue& queue, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto peeked = queue.peek();
    if (!peeked || !*peeked) die("peek found nothing");
  }
  return per_second(count, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmpdir = getenv("TMPDIR");
  const std::string base_parent = argc > 1 ? argv[1] : (tmpdir && *tmpdir ? tmpdir : "/tmp");
  const int count = argc > 2 ? std::atoi(argv[2]) : 500;
  const std::string base = base_parent + "/oak-bench-event-queue";
  std::filesystem::create_directories(base);

  const Message message = crash_batch();
  const std::string text = oak::tracking::write_message(message).value();
  struct statfs disk {};
  statfs(base.c_str(), &disk);
  fmt::print("directory {} (filesystem type 0x{:x}), message {} bytes, {} operations each\n", base,
             static_cast<unsigned long>(disk.f_type), text.size(), count);

  // Pushes below the limit: insert and count.
  const double raw = raw_inserts_per_second(fresh_directory(base, "raw"), text, count, false);
  auto below = open_queue(fresh_directory(base, "below"), static_cast<std::uint32_t>(count) + 1);
  const double push_below = pushes_per_second(below, message, count);

  // Pushes at the limit: insert, count and trim of the oldest row.
  const double raw_full =
      raw_inserts_per_second(fresh_directory(base, "raw-full"), text, count, true);
  auto full = open_queue(fresh_directory(base, "full"), LIMIT);
  for (std::uint32_t i = 0; i < LIMIT; ++i) {
    if (!full.push(message)) die("cannot fill the queue");
  }
  const double push_full = pushes_per_second(full, message, count);

  const double peek = peeks_per_second(full, count);
  const auto remove_start = Clock::now();
  int removed = 0;
  for (; removed < count; ++removed) {
    auto peeked = below.peek();
    if (!peeked || !*peeked) break;
    if (auto done = below.remove((*peeked)->id); !done) die(done.error().text());
  }
  const double peek_and_remove = per_second(removed, Clock::now() - remove_start);

  fmt::print("plain INSERT, autocommit:              {:10.0f} /s\n", raw);
  fmt::print("persistent push below the limit:       {:10.0f} /s  ({:.2f}x the plain insert)\n",
             push_below, raw / push_below);
  fmt::print("plain INSERT + DELETE oldest:          {:10.0f} /s\n", raw_full);
  fmt::print(
      "persistent push at the limit:          {:10.0f} /s  ({:.2f}x the plain insert, "
      "{:.2f}x insert + delete)\n",
      push_full, raw / push_full, raw_full / push_full);
  fmt::print("persistent peek (200 rows):            {:10.0f} /s\n", peek);
  fmt::print("persistent peek + remove:              {:10.0f} /s\n", peek_and_remove);

  // In memory the cost is that of copying the message in and out.
  const int memory_count = 100'000;
  InMemoryAnalyticsEventQueue memory;
  const double memory_push = pushes_per_second(memory, message, memory_count);
  const double memory_peek = peeks_per_second(memory, memory_count);
  const auto memory_start = Clock::now();
  for (int i = 0; i < memory_count; ++i) {
    if (!memory.push(message)) die("in-memory push failed");
    auto peeked = memory.peek();
    if (!peeked || !*peeked) die("peek found nothing");
    (void)memory.remove((*peeked)->id);
  }
  const double memory_cycle = per_second(memory_count, Clock::now() - memory_start);
  fmt::print("in-memory push:                        {:10.0f} /s\n", memory_push);
  fmt::print("in-memory peek:                        {:10.0f} /s\n", memory_peek);
  fmt::print("in-memory push + peek + remove:        {:10.0f} /s\n", memory_cycle);

  std::filesystem::remove_all(base);
  return 0;
}
