// The analytics service in this process, on a runtime of its own, against a local HTTPS
// endpoint with a certificate authority made for the test.
#include "core/analytics/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/https_endpoint.h"
#include "tests/support/log_recorder.h"
#include "tests/support/permissions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace oak::core::analytics {
namespace {

using namespace std::chrono_literals;
using testing::LoggedLine;

// Gives each test its own data folder, certificate authority and endpoint. The order of the
// members matters: the folder comes first because the paths lie in it, and the authority comes
// before the trust setting and the endpoint that use it. Destruction runs in reverse, so the
// endpoint goes before the authority and the folder goes last.
class AnalyticsService : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string data = dir / "data";
  // Must be in place before send runs, so that the queue file is created in the temporary folder.
  testing::ScopedEnv data_dir{"OAK_LAUNCHER_DATA_DIR", data};
  testing::TestCertificateAuthority authority{dir / "ca"};
  // Makes the test's own authority the trusted one, without which the client would refuse the
  // endpoint's certificate.
  testing::ScopedEnv trust{"SSL_CERT_FILE", authority.ca_file()};
  testing::HttpsEndpoint endpoint{authority};

  void SetUp() override { testing::log_recorder().clear(); }

  // Blocks until send_analytics_event has finished, so a test can inspect requests and log lines
  // right after it. No deadline is passed, so DELIVERY_WAIT alone limits the wait. The returned
  // result is dropped; the tests judge by what was logged and received.
  void send(AnalyticsEvent event) {
    auto runtime = runtime::Runtime::create();
    ASSERT_TRUE(runtime.has_value());
    AnalyticsClientSettings settings{
        .endpoint_base_url = endpoint.url(),
        .send_loop_timing = {},
        .retry_pauses = {},
    };
    runtime->block_on(send_analytics_event(std::move(event), std::move(settings)));
  }

  // Leaves out other levels, such as the info line that every send writes.
  std::vector<std::string> errors() const {
    std::vector<std::string> lines;
    for (const auto& line : testing::log_recorder().lines()) {
      if (line.level == log::Level::Error) lines.push_back(line.target + ": " + line.message);
    }
    return lines;
  }
};

TEST_F(AnalyticsService, AnEventIsDeliveredWithinTheWait) {
  send(Event<EventKind::LAUNCHER_OPEN>{{.version = "1.24.4"}});
  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const auto body = nlohmann::json::parse(endpoint.requests()[0].body);
  EXPECT_EQ(body["batch"][0]["event"], "Launcher Open");
  EXPECT_EQ(body["batch"][0]["properties"]["version"], "1.24.4");
  EXPECT_TRUE(errors().empty());
  const auto lines = testing::log_recorder().lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      LoggedLine{log::Level::Info, std::string(ANALYTICS_TARGET),
                                 "TRACKING_WRITE_KEY is set successfully from environment "
                                 "variable, tracking is available"}),
            lines.end());
}

TEST_F(AnalyticsService, ARecordTooLargeForTheBatcherIsLoggedWithItsContexts) {
  // At 40000 characters the batcher refuses the message. send_analytics_event then returns at
  // once, without waiting for the queue.
  send(Event<EventKind::FETCH_VERSION_ERROR>{{.error = std::string(40000, 'x')}});
  // The contexts read from the outermost step to the cause.
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "oak_launcher_core::analytics: Cannot send event: Error on "
                          "track_and_flush: Cannot track: Cannot push message to batcher: message "
                          "too large"});
  EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(AnalyticsService, AFailedFlushIsLoggedWithItsContexts) {
  // A full queue file that refuses deletes: the new batch is stored, but trimming the oldest row
  // fails, and so does the flush.
  std::filesystem::create_directories(data);
  const std::string database = data + "/analytics_queue.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // The 200 rows fill the queue, so the event's batch becomes number 201 and forces a delete,
  // which the trigger aborts.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "timestamp DATETIME NOT NULL DEFAULT (DATETIME('now')), message TEXT NOT "
                         "NULL);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                         "200) INSERT INTO analytics_events (message) SELECT 'older' FROM n;"
                         "CREATE TRIGGER refuse_deletes BEFORE DELETE ON analytics_events "
                         "BEGIN SELECT RAISE(ABORT, 'deletes refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the service opens the same file.
  sqlite3_close(db);

  send(Event<EventKind::LAUNCHER_CLOSE>{{.version = "1.24.4"}});
  // 1811 is SQLite's extended code for a constraint raised by a trigger.
  EXPECT_EQ(errors(),
            std::vector<std::string>{
                "oak_launcher_core::analytics: Cannot send event: Error on "
                "track_and_flush: Cannot flush: Cannot flush: sqlite error: sqlite3_step: "
                "deletes refused (code 1811)"});
  // A failed flush is not a refusal, so send_analytics_event still waits on the queue and the send
  // loop gets its time.
  ASSERT_EQ(endpoint.requests().size(), 1u) << "the stored batch is still delivered";
  // Shows that the one request carries the new event and not one of the older rows.
  EXPECT_NE(endpoint.requests()[0].body.find("Launcher Close"), std::string::npos);
}

}  // namespace
}  // namespace oak::core::analytics
