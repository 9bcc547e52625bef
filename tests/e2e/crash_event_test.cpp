// End-to-end runs of the real oak_watchdog binary on the crash event's road: a crash of the
// Wanderly becomes one tracking batch at a local HTTPS endpoint, then the attachment, then the
// launcher; what cannot be delivered stays in analytics_queue.db for a later run.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/build_config.h"
#include "tests/e2e/watchdog_run.h"
#include "tests/support/uuid_v4.h"

namespace oak::testing {
namespace {

using ordered_json = nlohmann::ordered_json;

// ordered_json keeps members in the order of the parsed text, so comparing this list with an
// expected one checks the order on the wire as well as the names. A plain nlohmann::json would
// sort them and hide a change of order.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The stored messages of analytics_queue.db, newest last.
std::vector<std::string> queued_rows(const std::string& database) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Without the create flag a database that does not exist is an error, so a wrong path fails the
  // test instead of passing as an empty queue.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database;
    // SQLite can hand out a handle even when opening fails, and it still has to be closed; closing
    // a null handle does nothing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_exec(
      db, "SELECT message FROM analytics_events ORDER BY id",
      [](void* out, int, char** values, char**) {
        // The callback is a plain C function pointer and can capture nothing, so the vector
        // travels through the void pointer. An SQL NULL would arrive as a null pointer here, so
        // the column has to be NOT NULL, as it is in the tables these tests create.
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        // A return value other than 0 would make sqlite3_exec stop after this row.
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

// Runs one or more statements, creating the file if there is none. A failed ASSERT leaves this
// helper only; the calling test carries on with the failure recorded.
void run_sql(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // The message belongs to SQLite, so it is copied before being freed. The result is asserted
  // last, after the close, so that a failing statement does not leave the database open during the
  // rest of the test.
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(code, SQLITE_OK) << text;
}

class CrashEvent : public WatchdogRun {
 protected:
  std::string database() const { return data + "/analytics_queue.db"; }
  std::string attachment() const { return fmt::format("{}/crash-reports/{}.json", data, SESSION); }

  // One crash of a stand-in client (exit status 3) under `program` whose endpoint is `url`.
  // Returns the watchdog process, ended.
  // `wrapper` comes before the program on the command line.
  Subprocess crash(const std::string& url, const std::string& program = OAK_WATCHDOG_PATH,
                   const std::vector<std::string>& wrapper = {}) {
    // The client has to be running first, because its pid is one of the watchdog's arguments.
    auto client = start_client("exit:3");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), wrapper,
                                   program, LocalEndpoint{url, authority.ca_file()});
    // EXPECT rather than ASSERT, since a fatal assertion can be used only in a function that
    // returns void and this one returns the process.
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    return watchdog;
  }
  Subprocess crash() { return crash(endpoint.url()); }

  // An empty data directory holding only `config` as config.json, and no log yet.
  void start_afresh(const std::string& config) {
    // The settings file can be written only once the directory is there again, so the order is
    // remove, create, write. The log is removed by its own path, so records checked after the next
    // run cannot come from an earlier case.
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::filesystem::remove(log_path());
    write_file(data + "/config.json", config);
  }

  std::string stored_user_id() const {
    // Read this after a run that stores an id: at() throws if the member is absent, which fails
    // the test.
    return nlohmann::json::parse(read_file(data + "/config.json")).at("analytics-user-id");
  }
};

TEST_F(CrashEvent, OneBatchReachesTheEndpointBeforeTheAttachmentAndTheLauncher) {
  // Both flags start as true, the failing value, so the checks below cannot pass unless the
  // handler ran and found neither file. They are atomic because the endpoint may call the handler
  // on a thread other than the test's.
  std::atomic<bool> attachment_existed{true};
  std::atomic<bool> launcher_started{true};
  // The handler looks at the disk while the watchdog is still waiting for its answer. That fixes
  // the order of event, attachment and launcher, which the files left after the run could not
  // show.
  endpoint.set_handler([&](const HttpRequest&) {
    attachment_existed = std::filesystem::exists(attachment());
    launcher_started = std::filesystem::exists(record);
    return HttpResponse{};
  });
  const auto before = std::chrono::system_clock::now();
  auto first = crash();
  const auto after = std::chrono::system_clock::now();

  const auto requests = endpoint.requests();
  // Fatal, because the rest of the test reads requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(attachment_existed) << "the event goes out before the attachment is written";
  EXPECT_FALSE(launcher_started);
  EXPECT_TRUE(std::filesystem::exists(attachment()));
  EXPECT_EQ(launcher_records_after_wait().size(), 1u);

  const HttpRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/batch");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header_count("user-agent"), 0u);
  // Counted as well as read, so a header sent twice fails. An absent one becomes an empty string
  // below and fails the prefix check instead of throwing.
  EXPECT_EQ(request.header_count("authorization"), 1u);
  EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Basic "));

  const auto body = ordered_json::parse(request.body);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"batch", "context"}));
  EXPECT_EQ(body["context"], ordered_json::parse(R"({"direct":true})"));
  ASSERT_EQ(body["batch"].size(), 1u);
  const auto& entry = body["batch"][0];
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"type", "anonymousId", "event", "properties",
                                                   "timestamp", "context", "messageId"}));
  EXPECT_EQ(entry["type"], "track");
  EXPECT_EQ(entry["event"], "Wanderly Unexpected Exit");
  EXPECT_EQ(entry["anonymousId"], stored_user_id()) << "config.json got a new id";

  // The time stamp is the wall clock in UTC, within the run.
  const std::string timestamp = entry["timestamp"];
  // The fraction of a second is optional, while the closing Z is required.
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << timestamp;
  // Gives a point in time the same fixed-width UTC form as the stamp, so comparing the strings
  // compares the times.
  const auto day_seconds = [](std::chrono::system_clock::time_point point) {
    const time_t seconds = std::chrono::system_clock::to_time_t(point);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text);
  };
  // The first 19 characters, as in "2026-12-01T10:00:00", leave out the fraction and the Z. Both
  // sides are thus whole seconds: a run begun at 10:00:00.2 and stamped 10:00:00.4 compares as
  // equal and passes.
  EXPECT_GE(timestamp.substr(0, 19), day_seconds(before));
  EXPECT_LE(timestamp.substr(0, 19), day_seconds(after));

  const auto& context = entry["context"];
  EXPECT_EQ(keys(context), std::vector<std::string>{"network"});
  EXPECT_EQ(keys(context["network"]), (std::vector<std::string>{"cellular", "wifi"}));
  EXPECT_TRUE(context["network"]["cellular"].is_boolean());
  EXPECT_TRUE(context["network"]["wifi"].is_boolean());

  const auto& properties = entry["properties"];
  // These names are expected in byte order, unlike the entry's own members above. "sessionId"
  // stands before "session_id" because 'I' (0x49) is below '_' (0x5f); a new property has to be
  // put at its place in that order.
  EXPECT_EQ(keys(properties),
            (std::vector<std::string>{
                "appId", "dialog_suppressed", "exit_code", "fp_device_pixel_ratio",
                "fp_hardware_concurrency", "fp_language", "fp_platform", "fp_screen_height",
                "fp_screen_width", "fp_timezone", "launcherVersion", "oom_killed", "os",
                "sessionId", "session_id", "wanderly_run_ms", "wanderly_version"}));
  EXPECT_EQ(properties["appId"], std::string(build_config::APP_ID));
  EXPECT_EQ(properties["dialog_suppressed"], false);
  EXPECT_EQ(properties["exit_code"], "exit 3");
  EXPECT_EQ(properties["launcherVersion"], "1.24.4");
  EXPECT_EQ(properties["os"], "linux");
  EXPECT_EQ(properties["fp_platform"], "linux/x86_64");
  // Two members with similar names: session_id repeats the SESSION constant that also names the
  // attachment, while sessionId, checked below, is a UUID that differs from run to run.
  EXPECT_EQ(properties["session_id"], SESSION);
  EXPECT_EQ(properties["wanderly_version"], "0.9.1");
  // The fp_ values from here on depend on the machine running the test, so their types are checked
  // and not their contents. Pixel ratio, language and time zone may also be null.
  EXPECT_TRUE(properties["fp_screen_width"].is_number_unsigned());
  EXPECT_TRUE(properties["fp_screen_height"].is_number_unsigned());
  EXPECT_TRUE(properties["fp_device_pixel_ratio"].is_number_float() ||
              properties["fp_device_pixel_ratio"].is_null());
  EXPECT_TRUE(properties["fp_hardware_concurrency"].is_number_unsigned());
  EXPECT_TRUE(properties["fp_language"].is_string() || properties["fp_language"].is_null());
  EXPECT_TRUE(properties["fp_timezone"].is_string() || properties["fp_timezone"].is_null());
  const std::string session = properties["sessionId"];
  EXPECT_TRUE(is_uuid_v4(session)) << session;
  const std::string message_id = entry["messageId"];
  EXPECT_TRUE(is_uuid_v4(message_id)) << message_id;

  // A second run: the same user, a new session; the delivered batch left no row behind.
  crash();
  // The endpoint keeps the first run's request, so the second run's batch is at index 1.
  ASSERT_EQ(endpoint.requests().size(), 2u);
  const auto second = ordered_json::parse(endpoint.requests()[1].body)["batch"][0];
  EXPECT_EQ(second["anonymousId"], entry["anonymousId"]);
  EXPECT_NE(second["properties"]["sessionId"], session);
  EXPECT_NE(second["messageId"], message_id);
  // The list is empty after two delivered runs, so neither left its row in the file.
  EXPECT_TRUE(queued_rows(database()).empty());
}

TEST_F(CrashEvent, ABatchResentAfterALostResponseCarriesTheSameMessageIds) {
  struct Case {
    std::string name;
    HttpResponse lost;
  };
  // Both cases let the request arrive in full and differ in how the answer is lost: one has to
  // wait out the limit, the other sees the connection close.
  const Case cases[] = {
      {"response held past the delivery wait", HttpResponse{.hold = true}},
      {"connection dropped without an answer",
       HttpResponse{.connection = HttpResponse::Connection::drop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the data directory drops the queue of the previous case, and taking the requests
    // empties the endpoint's list, so the counts below belong to this case alone.
    std::filesystem::remove_all(data);
    endpoint.take_requests();

    // The endpoint gets the batch but the watchdog never learns it: the row stays queued.
    endpoint.set_default_response(c.lost);
    crash();
    const auto first = endpoint.take_requests();
    // A lower bound, because the number of attempts that fit into the delivery wait depends on
    // timing. The single row below shows that several attempts still belong to one stored batch.
    ASSERT_GE(first.size(), 1u);
    const auto rows = queued_rows(database());
    ASSERT_EQ(rows.size(), 1u);

    // A later run delivers its own batch, then the kept one again.
    endpoint.release_held();
    endpoint.set_default_response(HttpResponse{});
    crash();
    const auto later = endpoint.take_requests();
    // Exactly two: the later run's own batch at index 0 and the kept one at index 1. The lines
    // below rely on that order.
    ASSERT_EQ(later.size(), 2u);
    EXPECT_TRUE(queued_rows(database()).empty());

    const auto sent = ordered_json::parse(first[0].body)["batch"][0];
    const auto resent = ordered_json::parse(later[1].body)["batch"][0];
    const auto own = ordered_json::parse(later[0].body)["batch"][0];
    std::cout << "[ " << c.name << " ] first run: " << first.size()
              << " request(s), first send: " << sent["messageId"] << " at " << sent["timestamp"]
              << ", resend: " << resent["messageId"] << " at " << resent["timestamp"]
              << ", the later run's own: " << own["messageId"] << "\n";
    // Equal ids and an equal time stamp show that the batch was stored complete and not built
    // again for the resend. A receiver can recognise the duplicate by its messageId.
    EXPECT_EQ(resent["messageId"], sent["messageId"]);
    EXPECT_EQ(resent["timestamp"], sent["timestamp"]);
    EXPECT_EQ(resent["properties"]["sessionId"], sent["properties"]["sessionId"]);
    EXPECT_NE(own["messageId"], sent["messageId"]);
    // Every retry of the first run carried the same ids as well.
    for (const auto& retry : first) {
      EXPECT_EQ(ordered_json::parse(retry.body)["batch"][0]["messageId"], sent["messageId"]);
    }
  }
}

TEST_F(CrashEvent, ARowStoredWithoutMessageIdsIsSentAsItIs) {
  // A batch that an older launcher queued, before records had message ids.
  const std::string older =
      R"({"batch":[{"type":"track","anonymousId":"user-0","event":"Launcher Open",)"
      R"("properties":{"version":"1.20.0"},"timestamp":"2026-12-01T10:00:00Z"}],)"
      R"("context":{"direct":true}})";
  std::filesystem::create_directories(data);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
  // The table is created by hand because the row has to be there before the first run; the
  // watchdog then meets an existing queue.
  const std::string insert =
      "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME "
      "NOT NULL DEFAULT (DATETIME('now')), message TEXT NOT NULL); INSERT INTO analytics_events "
      "(message) VALUES ('" +
      older + "');";
  ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  crash();
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u) << "this run's batch, then the older one";
  // Compared as text, so an added messageId, reordered members or changed spacing in the stored
  // batch would all fail.
  EXPECT_EQ(requests[1].body, older);
  EXPECT_TRUE(ordered_json::parse(requests[0].body)["batch"][0].contains("messageId"));
  EXPECT_TRUE(queued_rows(database()).empty());
}

TEST_F(CrashEvent, AnUnreachableEndpointKeepsTheBatchForALaterRun) {
  std::string down_url;
  {
    // The endpoint lives just long enough to be given an address. Once the block ends nothing
    // listens there, so connecting fails.
    HttpsEndpoint down(authority);
    down_url = down.url();
  }
  // The steady clock is used because a change of the system time during the run must not affect
  // the measured wait.
  const auto started = std::chrono::steady_clock::now();
  crash(down_url);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
      << "the run gives the send loop its whole wait";
  EXPECT_TRUE(std::filesystem::exists(attachment())) << "the handoff goes on";
  const auto rows = queued_rows(database());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("Wanderly Unexpected Exit"), std::string::npos);

  crash();
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u) << "this run's batch, then the one kept by the earlier run";
  // The body matches the row read before the second run byte for byte, so the stored text is what
  // was sent.
  EXPECT_EQ(requests[1].body, rows[0]);
  EXPECT_TRUE(queued_rows(database()).empty());
}

TEST_F(CrashEvent, AFinalResponseHeadDeliversTheBatchWhateverBecomesOfItsBody) {
  // Either way the status line and headers arrive complete, and then the body ends early or stops
  // coming.
  for (auto body : {HttpResponse::Connection::cut_body, HttpResponse::Connection::stall_body}) {
    SCOPED_TRACE(body == HttpResponse::Connection::cut_body ? "body cut short" : "body stalled");
    std::filesystem::remove_all(data);
    endpoint.set_default_response(HttpResponse{.body = R"({"success":true})", .connection = body});
    // The endpoint is not emptied between the cases, so each counts from where it started. A
    // difference of exactly 1 means the broken body caused no second attempt.
    const std::size_t before = endpoint.requests().size();
    crash();
    EXPECT_EQ(endpoint.requests().size() - before, 1u);
    EXPECT_TRUE(queued_rows(database()).empty());
  }
}

TEST_F(CrashEvent, ARedirectedBatchArrivesAsItWasSent) {
  endpoint.set_handler([](const HttpRequest& request) {
    // Only the original target is redirected. The new one gets the default answer, so the chain
    // ends after a single hop.
    if (request.target != "/v1/batch") return HttpResponse{};
    return HttpResponse{.status = 302, .headers = {{"Location", "/v1/moved"}}};
  });
  crash();
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/moved");
  // HTTP clients commonly turn a POST into a GET without a body when they follow a 302, and
  // libcurl does so by default. Method and body are checked because the batch would be lost that
  // way while the final answer still looked like success.
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_TRUE(queued_rows(database()).empty());
}

TEST_F(CrashEvent, LaunchOptionsAndConfigurationShapeTheReport) {
  struct Case {
    std::string name;
    std::string config;
    std::string expected_record;  // a log record the run must have, if any
    std::size_t requests;
    bool database_file;
  };
  // The database file shows which queue was used: it is absent when analytics are skipped or the
  // queue is in memory, and present when only the dialog is switched off. The attachment is
  // expected in all three cases.
  const Case cases[] = {
      {"skip analytics", R"({"cmd-arguments": "--skip-analytics"})",
       "INFO oak_launcher_core::analytics] TRACKING_WRITE_KEY running with --skip-analytics, "
       "tracking is not available",
       0, false},
      {"in-memory queue", R"({"cmd-arguments": "--force-in-memory-analytics-queue"})",
       "INFO oak_launcher_core::analytics::client] CombinedAnalyticsEventQueue created with "
       "InMemory queue by flag, InMemoryAnalyticsEventQueue in use",
       1, false},
      {"dialog switched off", R"({"crash-report-dialog-disabled": true})", "", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh(c.config);
    const std::size_t before = endpoint.requests().size();
    crash();
    // An empty expected record means that the case has no log line to look for.
    if (!c.expected_record.empty()) {
      EXPECT_TRUE(logged(c.expected_record)) << read_file(log_path());
    }
    EXPECT_EQ(endpoint.requests().size() - before, c.requests);
    EXPECT_EQ(std::filesystem::exists(database()), c.database_file);
    EXPECT_TRUE(std::filesystem::exists(attachment()));
  }
  // The last request comes from the last case, the one with the dialog switched off. A case added
  // after it that sends a batch would make this check look at the wrong one.
  const auto last = ordered_json::parse(endpoint.requests().back().body)["batch"][0];
  EXPECT_EQ(last["properties"]["dialog_suppressed"], true);
}

TEST_F(CrashEvent, AQueueHeldByAnotherProcessFallsBackToMemory) {
  // SQLite creates a database file but not its directory, so the directory has to exist before the
  // file can be held.
  std::filesystem::create_directories(data);
  sqlite3* holder = hold_queue_file(database());
  crash();
  // Released only after the watchdog has ended, so the file is held for the whole run.
  sqlite3_close(holder);

  const std::string fallback =
      "ERROR oak_launcher_core::analytics::client] Cannot create persistent event queue, "
      "fallback to InMemory queue: ";
  const auto records = log_records();
  const auto line = std::find_if(records.begin(), records.end(), [&](const std::string& record) {
    return record.starts_with(fallback);
  });
  // Fatal, because the next line reads through the iterator.
  ASSERT_NE(line, records.end()) << read_file(log_path());
  // This is SQLite's own text for SQLITE_BUSY, and it shows that the fallback came from the lock
  // and not from some other failure to open.
  EXPECT_NE(line->find("database is locked"), std::string::npos) << *line;
  EXPECT_EQ(endpoint.requests().size(), 1u) << "the event is still delivered";
}

// A queue file that opens but cannot store never costs the crash event: it is delivered from
// memory, the ERROR line says why, and the file stays as it was.
TEST_F(CrashEvent, AQueueFileThatCannotStoreNeverCostsTheEvent) {
  const std::string queue_table =
      "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME "
      "NOT NULL DEFAULT (DATETIME('now')), message TEXT NOT NULL);";
  const std::string older_row = "INSERT INTO analytics_events (message) VALUES ('older');";
  // The two records separate the moments of failure: this one when the persistent queue cannot be
  // set up at all, the next when a queue that was set up refuses an event.
  const std::string fallback =
      "ERROR oak_launcher_core::analytics::client] Cannot create persistent event queue, "
      "fallback to InMemory queue: ";
  const std::string spill =
      "ERROR oak_launcher_core::analytics::client] Cannot store analytics event in persistent "
      "queue, keeping it in InMemory queue for this run: ";
  // Root writes to a read-only file all the same; without these capabilities it cannot.
  const std::vector<std::string> without_override =
      geteuid() == 0
          ? std::vector<std::string>{"/usr/bin/setpriv",
                                     "--bounding-set=-dac_override,-dac_read_search", "--"}
          : std::vector<std::string>{};
  struct Case {
    std::string name;
    std::string sql;
    bool read_only;
    std::string record;  // the start of the ERROR record
  };
  // The first two files are found unusable while the queue is being created. The third has the
  // right table and opens normally; its trigger raises an error at the first INSERT, so the event
  // moves to memory at that point.
  const Case cases[] = {
      {"read-only file", queue_table + older_row, true, fallback},
      {"table of another shape",
       "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY, message TEXT, note TEXT NOT NULL)",
       false, fallback},
      {"file that refuses to store",
       queue_table + "CREATE TRIGGER refuse_inserts BEFORE INSERT ON analytics_events "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
       false, spill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes the read-only file of the first case, because deleting a file needs write
    // permission on its directory and not on the file.
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::filesystem::remove(log_path());
    run_sql(database(), c.sql);
    // The permission is taken away after run_sql, which has to write the file, and before the
    // content is noted for the comparison below.
    if (c.read_only) std::filesystem::permissions(database(), std::filesystem::perms::owner_read);
    const std::string before = read_file(database());
    const std::size_t requests = endpoint.requests().size();

    // Only the read-only case needs the wrapper, since file permissions play no part in the other
    // two.
    crash(endpoint.url(), OAK_WATCHDOG_PATH,
          c.read_only ? without_override : std::vector<std::string>{});

    const auto records = log_records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& record) {
      return record.starts_with(c.record);
    })) << read_file(log_path());
    ASSERT_EQ(endpoint.requests().size() - requests, 1u);
    EXPECT_NE(endpoint.requests().back().body.find("Wanderly Unexpected Exit"), std::string::npos);
    // A byte comparison of the whole file, so a changed table, an added row or a rewritten page
    // would each show.
    EXPECT_EQ(read_file(database()), before);
    EXPECT_TRUE(std::filesystem::exists(attachment()));
  }
}

TEST_F(CrashEvent, AnUnusableUserIdIsSentAsNoneAndLeftInPlace) {
  std::filesystem::create_directories(data);
  // The member exists but holds a number instead of a string. Comparing the file afterwards shows
  // that the run did not put a new id in its place.
  const std::string config = R"({"analytics-user-id": 42})";
  write_file(data + "/config.json", config);
  crash();
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const auto entry = ordered_json::parse(endpoint.requests()[0].body)["batch"][0];
  EXPECT_EQ(entry["anonymousId"], "none");
  EXPECT_EQ(read_file(data + "/config.json"), config);
}

// A file that does not read as a whole, or holds a number that would come back changed, is never
// rewritten: nothing of the launcher's settings is lost to the user id.
TEST_F(CrashEvent, AConfigurationThatCannotBeWrittenBackStaysAsItIs) {
  struct Case {
    const char* name;
    std::string config;
    std::string expected_record;
    bool user_id_none;
  };
  // The length 35 is passed because the string would otherwise end at the NUL: 23 bytes of valid
  // JSON, the NUL, and 11 bytes after it. The NUL is byte 24, the column that the expected record
  // names. In the other case the number has 30 digits, beyond the range of 64 bits, so reading it
  // as a floating-point value would change its digits on writing.
  const Case cases[] = {
      {"text after a NUL byte", std::string("{\"cmd-arguments\":\"--x\"}\0{\"keep\": 1}", 35),
       "ERROR oak_launcher_core::config] Cannot get user id from config, fallback is used: Failed "
       "to parse JSON: parse error at line 1, column 24: syntax error while parsing value - "
       "unexpected NUL byte; expected end of input",
       true},
      {"an integer beyond 64 bits", R"({"launcher": 123456789012345678901234567890})",
       "WARN oak_launcher_core::config] config.json holds the number "
       "123456789012345678901234567890 that cannot be written back exactly; the file is left as "
       "it is and the new user id ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh(c.config);
    const std::size_t before = endpoint.requests().size();
    crash();
    ASSERT_EQ(endpoint.requests().size() - before, 1u);
    const auto records = log_records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& record) {
      return record.starts_with(c.expected_record);
    })) << read_file(log_path());
    const auto entry = ordered_json::parse(endpoint.requests().back().body)["batch"][0];
    // The two cases differ in the id. A file that cannot be parsed gives "none", while a readable
    // one gets a new id that is sent but not saved; 36 is the length of a UUID as text, 32 hex
    // digits and 4 hyphens.
    if (c.user_id_none) {
      EXPECT_EQ(entry["anonymousId"], "none");
    } else {
      EXPECT_EQ(entry["anonymousId"].get<std::string>().size(), 36u) << entry["anonymousId"];
    }
    EXPECT_EQ(read_file(data + "/config.json"), c.config);
  }
}

// The launch options are loaded once, by the watchdog, which decides the skip: a run that skips
// analytics does not even try the report program (here a copy of the program without one).
TEST_F(CrashEvent, SkippedAnalyticsStartNoReport) {
  // In its own directory the copy has no report program beside it. An attempt to start one
  // therefore leaves an ERROR record, which makes the attempt visible in the log.
  const std::string copy = dir / "bin/oak_watchdog";
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(OAK_WATCHDOG_PATH, copy);
  const std::string dropped = "ERROR oak_watchdog] Crash event report ";
  const std::string skipped =
      "INFO oak_launcher_core::analytics] TRACKING_WRITE_KEY running with --skip-analytics, "
      "tracking is not available";
  struct Case {
    std::string name;
    bool skip_option;
    std::string config;
    bool report_tried;
  };
  // The first case is the control: it shows that the copy does log the failed attempt when
  // analytics are on, which gives the absence of that record in the other two its meaning.
  const Case cases[] = {
      {"analytics on", false, "{}", true},
      {"--skip-analytics on the command line", true, "{}", false},
      {"--skip-analytics in config.json", false, R"({"cmd-arguments": "--skip-analytics"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh(c.config);
    // Launcher starts are counted below, so the record of the previous case has to go first.
    std::filesystem::remove(record);
    auto client = start_client("exit:3");
    // The helper crash() passes an endpoint in every call, so the case that skips analytics on the
    // command line starts the watchdog directly.
    auto watchdog =
        start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {}, copy,
                       c.skip_option ? AnalyticsTarget{SkipAnalytics{}} : local_endpoint());
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

    const auto records = log_records();
    const bool tried = std::find_if(records.begin(), records.end(), [&](const std::string& record) {
                         return record.starts_with(dropped);
                       }) != records.end();
    EXPECT_EQ(tried, c.report_tried) << read_file(log_path());
    // Exactly one of the two records is expected in each case: the report was tried, or the skip
    // was logged.
    EXPECT_EQ(logged(skipped), !c.report_tried) << read_file(log_path());
    // The launch options' lines come once, from the watchdog.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& record) {
                              return record.starts_with(
                                  "INFO oak_launcher_core::environment] parsed args: ");
                            }),
              1);
    // Holds for the control case as well, because without a report program nothing is sent.
    EXPECT_TRUE(endpoint.requests().empty());
    EXPECT_TRUE(std::filesystem::exists(attachment()));
    EXPECT_EQ(launcher_records_after_wait().size(), 1u);
  }
}

TEST_F(CrashEvent, TheCredentialIsNeverLoggedOrPrinted) {
  auto watchdog = crash();
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const std::string authorization = endpoint.requests()[0].header("authorization").value_or("");
  // Takes what follows the scheme word: in "Basic abc" the space is at 5, so the result is "abc".
  // With no header, npos + 1 wraps to 0 and the result is empty, which the next line rejects, as
  // an empty string would be found in every text.
  const std::string encoded = authorization.substr(authorization.find(' ') + 1);
  ASSERT_FALSE(encoded.empty());
  // The encoded value, the key in plain form and the scheme word are each looked for in the log
  // and in both output streams.
  for (const std::string& text :
       {read_file(log_path()), watchdog.stdout_text(), watchdog.stderr_text()}) {
    EXPECT_EQ(text.find(encoded), std::string::npos);
    EXPECT_EQ(text.find(std::string(build_config::TRACKING_WRITE_KEY)), std::string::npos);
    EXPECT_EQ(text.find("Basic "), std::string::npos);
  }
}

}  // namespace
}  // namespace oak::testing

namespace oak::testing {
namespace {

// What became of the crash event, as the attachment and the log tell it, when it is not sent:
// kept in the queue file for the next run, held only in memory because another process holds
// the file (the launcher keeps it while it runs), or refused before it was ever queued. Only a
// 2xx answer is a delivery: a final 3xx or 304 accepted nothing.
TEST_F(CrashEvent, TheAttachmentNamesTheEventAndWhatBecameOfIt) {
  // 102400 bytes in a single argument, enough to push the event over the size limit and have it
  // refused before the queue.
  const std::string oversized(100 * 1024, 'v');
  struct Case {
    std::string name;
    int status;
    bool queue_held;
    std::string version;
    std::string delivery;
    std::string line_end;
    std::size_t rows;  // kept in the queue file
  } const cases[] = {
      {"endpoint answering 500", 500, false, "0.9.1", "queued",
       "was not delivered within 5 s; it stays in the queue and is sent by the next run", 1},
      {"endpoint answering 500, queue file held", 500, true, "0.9.1", "lost",
       "was not delivered within 5 s and was held only in memory; it is lost", 0},
      {"endpoint answering 301 without a Location", 301, false, "0.9.1", "queued",
       "was not delivered within 5 s; it stays in the queue and is sent by the next run", 1},
      {"endpoint answering 304", 304, false, "0.9.1", "queued",
       "was not delivered within 5 s; it stays in the queue and is sent by the next run", 1},
      {"a 100 KiB Wanderly version", 200, false, oversized, "dropped",
       "was refused before sending: message too large", 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    endpoint.set_default_response(HttpResponse{.status = row.status});
    const std::size_t requests_before = endpoint.requests().size();
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::filesystem::remove(log_path());
    // Stays null when the file is not held, and closing a null handle below does nothing.
    sqlite3* holder = row.queue_held ? hold_queue_file(database()) : nullptr;
    auto client = start_client("exit:3");
    // The version is replaced in place on the next line, which reads through the search result
    // unchecked: watch_arguments has to contain "0.9.1". Rows that use that same version write it
    // back unchanged.
    auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH);
    *std::find(arguments.begin(), arguments.end(), "0.9.1") = row.version;
    auto watchdog = start_watchdog(arguments, {}, OAK_WATCHDOG_PATH,
                                   LocalEndpoint{endpoint.url(), authority.ca_file()});
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    // Closed once the watchdog has ended, so the file was held through the whole delivery wait.
    sqlite3_close(holder);

    const auto attachment_json = ordered_json::parse(read_file(attachment()));
    // The event's members come before where it crashed, which a client without a core leaves
    // null.
    EXPECT_EQ(keys(attachment_json).back(), "core_dump");
    EXPECT_TRUE(attachment_json["core_dump"].is_null());
    EXPECT_EQ(attachment_json["event_delivery"], row.delivery);
    const std::string event_id = attachment_json["event_id"].get<std::string>();
    EXPECT_TRUE(logged(fmt::format("WARN oak_watchdog] Crash event {} {}", event_id, row.line_end)))
        << read_file(log_path());
    const auto requests = endpoint.requests();
    if (row.delivery == "dropped") {
      EXPECT_EQ(requests.size(), requests_before) << "a refused event is never sent";
    } else {
      // The id is the event's messageId as the endpoint saw it on every attempt.
      ASSERT_GT(requests.size(), requests_before);
      EXPECT_EQ(ordered_json::parse(requests.back().body)["batch"][0]["messageId"], event_id);
    }
    // Selects the 301 and 304 rows. These are answers that are not errors by number and yet
    // deliver nothing, so the log has to name the status.
    if (row.status < 400 && row.status != 200) {
      // The answer is named where the send loop gave up on it for now.
      EXPECT_NE(read_file(log_path()).find(fmt::format("HTTP status {}", row.status)),
                std::string::npos)
          << read_file(log_path());
    }
    // Kept in the file for the next run exactly when the attachment says so.
    const auto rows = row.queue_held ? std::vector<std::string>() : queued_rows(database());
    EXPECT_EQ(rows.size(), row.rows);
    for (const std::string& stored : rows) {
      // The stored batch carries the id given in the attachment, so an attachment can be matched
      // to the event that a later run sends.
      EXPECT_EQ(ordered_json::parse(stored)["batch"][0]["messageId"], event_id);
    }
  }
}

}  // namespace
}  // namespace oak::testing
