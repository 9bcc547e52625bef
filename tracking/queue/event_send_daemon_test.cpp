// The send loop against a real HTTPS endpoint on 127.0.0.1 with a certificate authority made for
// the test run. Its waits go through the timing seam, which records them and sleeps a moment.
#include "tracking/queue/event_send_daemon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "base/report_hub.h"
#include "tests/support/https_endpoint.h"
#include "tests/support/log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace oak::tracking {
namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Task;
using testing::HttpResponse;
using testing::LoggedLine;

// The three values let a recorded wait tell its reason: doubling from 10 ms gives 10, 20 and 40,
// and the cap holds it there, so a wait of 7 ms can only be an idle poll.
constexpr Clock::duration BASE = 10ms;
constexpr Clock::duration IDLE = 7ms;
constexpr Clock::duration CAP = 40ms;

Message track(std::string event) {
  return Track{.user = AnonymousId{"anon"},
               .event = std::move(event),
               .properties = Json::object(),
               .timestamp = DateTime{}};
}

// A real queue with one fault switched on: the next `failing_removes` removes fail.
class FailingRemoveQueue final : public AnalyticsEventQueue {
 public:
  explicit FailingRemoveQueue(int failing_removes) : failing_removes_(failing_removes) {}
  std::expected<void, EventQueueError> push(Message message) override {
    return inner_.push(std::move(message));
  }
  std::expected<std::optional<QueuedMessage>, EventQueueError> peek() override {
    return inner_.peek();
  }
  std::expected<void, SqliteError> remove(QueueEntryId id) override {
    // The fault ends by itself: with 2, the first and second remove fail without touching the
    // inner queue, and the third reaches it and finds the entry still there.
    if (failing_removes_ > 0) {
      --failing_removes_;
      return std::unexpected(
          SqliteError{"sqlite3_step", 8, "attempt to write a readonly database"});
    }
    return inner_.remove(id);
  }

 private:
  InMemoryAnalyticsEventQueue inner_;
  int failing_removes_;
};

struct Report {
  std::string message;
  report_hub::Scope scope;
};

// Keeps explicit messages only. Log events and breadcrumbs are discarded, so the size of `reports`
// counts nothing but capture_message calls.
struct ReportRecorder : report_hub::Client {
  std::vector<Report> reports;
  void capture_log_event(log::Level, std::string_view, std::string_view) override {}
  void add_breadcrumb(log::Level, std::string_view, std::string_view) override {}
  void capture_message(std::string_view message, log::Level,
                       const report_hub::Scope& scope) override {
    reports.push_back({std::string(message), scope});
  }
};

// Member order matters, since members are built from top to bottom: the authority takes a path
// below `dir`, and both `trust` and `endpoint` need the authority. A test fills the queue, calls
// start() and then drives the runtime until a condition holds.
class SendLoopTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TestCertificateAuthority authority{dir / "ca"};
  // Set before SetUp creates the client, so that the client can find the test authority's
  // certificate.
  testing::ScopedEnv trust{"SSL_CERT_FILE", authority.ca_file()};
  testing::HttpsEndpoint endpoint{authority};
  runtime::Runtime runtime = std::move(runtime::Runtime::create().value());
  // start() hands over the queue held here at that moment, so a test that wants a different one
  // assigns it before calling start().
  SharedEventQueue queue = make_queue(CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue()));
  SharedHttpClient transport;
  // The sleep callback appends here while the runtime runs, and tests read it between block_on
  // calls, when the loop stands still. That is why it carries no lock.
  std::vector<Clock::duration> waits;
  std::shared_ptr<ReportRecorder> reports = std::make_shared<ReportRecorder>();
  std::shared_ptr<report_hub::Client> previous_client;
  std::optional<EventSendDaemon> daemon;

  void SetUp() override {
    testing::log_recorder().clear();
    // The hub returns the client it replaces, which TearDown puts back for later tests.
    previous_client = report_hub::set_client(reports);
    // These pauses belong to the client's own attempts within one send. They do not pass through
    // the timing seam, so `waits` holds none of them.
    auto http = HttpClient::create(endpoint.url(), RetryPauses{1ms, 1ms, 1ms});
    ASSERT_TRUE(http.has_value()) << http.error().full_form();
    transport = std::make_shared<runtime::AsyncLocked<HttpClient>>(std::move(*http));
  }
  void TearDown() override {
    // The loop goes first, because its sleep callback writes into this fixture and its reports go
    // to the client that is replaced next.
    daemon.reset();
    report_hub::set_client(previous_client);
  }

  static SharedEventQueue make_queue(CombinedAnalyticsEventQueue inner) {
    return std::make_shared<runtime::AsyncLocked<CombinedAnalyticsEventQueue>>(std::move(inner));
  }

  // What is recorded is the wait the loop asked for, not the time slept, so delays can be compared
  // exactly without being sat through. The callback captures the fixture, which therefore has to
  // outlive the loop.
  SendLoopTiming timing() {
    return SendLoopTiming{
        .base_delay = BASE,
        .idle_poll_interval = IDLE,
        .max_retry_delay = CAP,
        .sleep = [this](Clock::duration wait) -> Task<void> {
          waits.push_back(wait);
          // Suspending here, rather than returning at once, lets the runtime turn to the waiting
          // test between cycles.
          co_await runtime::sleep(1ms);
        },
    };
  }

  // emplace destroys a daemon that is still held before it builds the new one, so a test can call
  // this again to get a second loop.
  void start(std::string write_key = "key") {
    daemon.emplace(std::move(write_key), queue, transport, analytics_send_callbacks(), timing());
    daemon->start(runtime.executor());
  }

  // The lambda is a coroutine, so queue and message go in as parameters, which its frame owns
  // across suspensions. Captures would live in the closure object instead.
  void push(Message message) {
    runtime.block_on([](SharedEventQueue q, Message m) -> Task<void> {
      auto locked = co_await q->lock();
      EXPECT_TRUE(locked->push(std::move(m)).has_value());
    }(queue, std::move(message)));
  }

  // Peeks under the queue's lock, so it can be called while a loop is running. An error from the
  // queue makes value() throw, which fails the test.
  std::optional<QueuedMessage> newest() {
    return runtime.block_on([](SharedEventQueue q) -> Task<std::optional<QueuedMessage>> {
      auto locked = co_await q->lock();
      co_return locked->peek().value();
    }(queue));
  }
  bool queue_empty() { return !newest().has_value(); }

  // Lets the runtime run (the loop advances only then) until `done` holds; gives up after a
  // minute so that a broken loop fails the test instead of hanging it.
  void run_until(const std::function<bool()>& done) {
    const auto give_up = Clock::now() + 60s;
    while (!done()) {
      // A fatal assertion leaves only this helper. The calling test carries on with its own
      // checks.
      ASSERT_LT(Clock::now(), give_up) << "gave up waiting";
      runtime.block_on(runtime::sleep(2ms));
    }
  }

  // Lists requests in the order of arrival. Each attempt of a retried send is an entry of its own,
  // and a body without an event name shows up as "?".
  std::vector<std::string> request_events() const {
    std::vector<std::string> events;
    for (const auto& request : endpoint.requests()) {
      events.push_back(nlohmann::json::parse(request.body).value("event", "?"));
    }
    return events;
  }

  // Filtering by value is enough because no retry delay, whether BASE, doubled or capped, equals
  // IDLE.
  std::vector<Clock::duration> retry_waits() const {
    std::vector<Clock::duration> retries;
    std::copy_if(waits.begin(), waits.end(), std::back_inserter(retries),
                 [](Clock::duration wait) { return wait != IDLE; });
    return retries;
  }

  // Lines for other targets are left out, so an empty result says nothing about what was logged
  // elsewhere.
  std::vector<LoggedLine> file_lines() const {
    std::vector<LoggedLine> lines;
    for (auto& line : testing::log_recorder().lines()) {
      if (line.target == "dest:file") lines.push_back(line);
    }
    return lines;
  }

  // Stays true once an idle poll has been recorded, until `waits` is cleared. A second phase in
  // the same test must clear it or wait for something else.
  bool idled() const { return std::count(waits.begin(), waits.end(), IDLE) > 0; }
};

// Both entries are queued before the loop starts. Were it already running, it could send the older
// one before the newer one arrived.
TEST_F(SendLoopTest, SendsNewestFirstAndDeletesWhatWasDelivered) {
  push(track("older"));
  push(track("newer"));
  start();
  run_until([&] { return idled(); });

  EXPECT_EQ(request_events(), (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(endpoint.requests()[0].target, "/v1/track");
  EXPECT_TRUE(queue_empty());
  EXPECT_TRUE(retry_waits().empty()) << "two sends in a row, no wait between them";
  EXPECT_TRUE(file_lines().empty());
}

TEST_F(SendLoopTest, DelayDoublesUpToTheCapAndResetsAfterASuccess) {
  // Five failed sends of three attempts each, then success.
  for (int i = 0; i < 15; ++i) endpoint.enqueue_statuses({503});
  push(track("stubborn"));
  start();
  run_until([&] { return idled(); });
  // Fifteen refused attempts plus the one that succeeds once the queued statuses are used up.
  EXPECT_EQ(endpoint.requests().size(), 16u);
  // One wait follows each failed send: 10, 20 and 40 ms, after which a further doubling to 80 is
  // held at 40 twice.
  EXPECT_EQ(retry_waits(), (std::vector<Clock::duration>{BASE, 2 * BASE, CAP, CAP, CAP}));

  // With the old waits gone and three refusals making up exactly one failed send, a single wait of
  // 10 ms shows that the delay started over; without the reset it would be 40.
  waits.clear();
  endpoint.enqueue_statuses({503, 503, 503});
  push(track("next"));
  // idled() would not do here: the loop is already polling an empty queue and may record another
  // idle wait while push runs, before the new entry has been sent.
  run_until([&] { return queue_empty(); });
  EXPECT_EQ(retry_waits(), (std::vector<Clock::duration>{BASE}));
  EXPECT_TRUE(file_lines().empty()) << "network failures are neither logged nor reported";
  EXPECT_TRUE(reports->reports.empty());
}

TEST_F(SendLoopTest, NeverSendableEntryIsDroppedLoggedAndReported) {
  endpoint.enqueue_statuses({400});
  push(track("malformed"));
  start();
  run_until([&] { return idled(); });

  // A 400 ends the send at its first attempt, unlike a 503, which takes three.
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_TRUE(queue_empty());
  EXPECT_EQ(file_lines(),
            (std::vector<LoggedLine>{{log::Level::Error, "dest:file",
                                      "Analytics event dropped: message 1 can never be sent: "
                                      "Network error"}}));
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].message, "Analytics event dropped");
  // The message id appears only in the detail. The fingerprint is made of fixed words, so drops of
  // different messages share it.
  const report_hub::Scope expected{{{"analytics_send_error", "dropped"}},
                                   {{"detail", "message 1 can never be sent: Network error"}},
                                   {"analytics_event_dropped", "dropped"}};
  EXPECT_EQ(reports->reports[0].scope, expected);
  EXPECT_TRUE(retry_waits().empty()) << "the next cycle starts at once";
}

TEST_F(SendLoopTest, RejectedEntryStaysAndIsReportedOncePerRunOfFailures) {
  endpoint.set_default_response(HttpResponse{.status = 401});
  push(track("unauthorised"));
  start();
  // The entry stays queued, so the loop never goes idle and requests are counted instead. Several
  // are needed, because a report for each failure would only show after more than one.
  run_until([&] { return endpoint.requests().size() >= 4; });

  ASSERT_TRUE(newest().has_value());
  // The unchanged id shows that the entry was left in place and not queued again under a new one.
  EXPECT_EQ(newest()->id, 1u);
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_TRUE(
      lines[0].message.starts_with("Analytics send failed, will retry: message 1 rejected: "))
      << lines[0].message;
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].message, "Analytics send rejected");
  EXPECT_EQ(reports->reports[0].scope.tags.at("analytics_send_error"), "rejected");
  EXPECT_EQ(reports->reports[0].scope.fingerprint,
            (std::vector<std::string>{"analytics_send_rejected", "rejected"}));
}

TEST_F(SendLoopTest, TheStatusDecidesWhetherTheEntryStaysAndWhatIsReported) {
  // kept_and_reported includes a warning in the log; kept_and_logged has the warning but no
  // report.
  enum class Fate { kept_silently, dropped, kept_and_reported, kept_and_logged };
  const struct {
    int status;
    Fate fate;
  } cases[] = {
      {408, Fate::kept_silently},
      {429, Fate::kept_silently},
      {500, Fate::kept_silently},
      {599, Fate::kept_silently},
      {400, Fate::dropped},
      {413, Fate::dropped},
      {422, Fate::dropped},
      {401, Fate::kept_and_reported},
      {404, Fate::kept_and_reported},
      // No 2xx, and no answer about the message either: kept as after a network failure, with
      // the status named.
      {301, Fate::kept_and_logged},
      {304, Fate::kept_and_logged},
      {600, Fate::kept_and_logged},
  };
  for (const auto& c : cases) {
    // The cases share their assertions, so the status is added to failure messages to tell them
    // apart.
    SCOPED_TRACE(c.status);
    // The old loop has to be gone before the recordings are cleared and the queue replaced, or it
    // could add its waits and reports to the next case.
    daemon.reset();
    waits.clear();
    reports->reports.clear();
    testing::log_recorder().clear();
    queue = make_queue(CombinedAnalyticsEventQueue(InMemoryAnalyticsEventQueue()));
    // Set as the default and not queued once, so that further attempts within the same send get
    // the same status.
    endpoint.set_default_response(HttpResponse{.status = c.status});
    push(track("judged"));
    start();
    // The first wait comes after the outcome of the first send has been handled.
    run_until([&] { return !waits.empty(); });

    EXPECT_EQ(queue_empty(), c.fate == Fate::dropped);
    const auto lines = file_lines();
    std::vector<std::string> reported;
    for (const auto& report : reports->reports) reported.push_back(report.message);
    switch (c.fate) {
      case Fate::kept_silently:
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(reported.empty());
        break;
      case Fate::dropped:
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Error);
        EXPECT_EQ(reported, std::vector<std::string>{"Analytics event dropped"});
        break;
      case Fate::kept_and_reported:
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_EQ(reported, std::vector<std::string>{"Analytics send rejected"});
        break;
      case Fate::kept_and_logged:
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_NE(lines[0].message.find(fmt::format("HTTP status {}", c.status)), std::string::npos)
            << lines[0].message;
        EXPECT_TRUE(reported.empty());
        break;
    }
  }
}

TEST_F(SendLoopTest, UnreadableRowIsDroppedAndTheLoopGoesOn) {
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  {
    // The table is made by hand to have a row whose message is an empty JSON object in place
    // before the queue opens the file. The inner scope ends this connection first.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/analytics_queue.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "timestamp DATETIME NOT NULL DEFAULT (DATETIME('now')), message TEXT "
                           "NOT NULL); INSERT INTO analytics_events (message) VALUES ('{}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto persistent = PersistentAnalyticsEventQueue::open(data);
  ASSERT_TRUE(persistent.has_value()) << persistent.error().text();
  queue = make_queue(CombinedAnalyticsEventQueue(std::move(*persistent)));
  // Queued after the bad row and so newer: it is sent first, and the loop meets the bad row in the
  // next cycle.
  push(track("readable"));
  start();
  run_until([&] { return idled(); });

  // The bad row leads to no request at all; it is removed without being sent.
  EXPECT_EQ(request_events(), (std::vector<std::string>{"readable"}));
  EXPECT_TRUE(queue_empty());
  const auto lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("Analytics event dropped: unreadable row removed: "))
      << lines[0].message;
  ASSERT_EQ(reports->reports.size(), 1u);
  EXPECT_EQ(reports->reports[0].scope.tags.at("analytics_send_error"), "unreadable_row");
}

// Delivery and removal fail separately here: the one send succeeds, two removes fail with waits of
// 10 and 20 ms, and the third succeeds. The loop has to remember the delivery across those cycles.
TEST_F(SendLoopTest, DeliveredEntryWhoseRowCannotBeDeletedIsNotSentAgain) {
  queue = make_queue(CombinedAnalyticsEventQueue(std::make_unique<FailingRemoveQueue>(2)));
  push(track("once"));
  start();
  run_until([&] { return idled(); });

  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_TRUE(queue_empty());
  EXPECT_EQ(retry_waits(), (std::vector<Clock::duration>{BASE, 2 * BASE}));
  // Two removes failed but one line is expected, since a run of failures is logged once.
  EXPECT_EQ(file_lines(),
            (std::vector<LoggedLine>{
                {log::Level::Warn, "dest:file",
                 "Analytics send failed, will retry: message 1 cannot be removed: sqlite3_step: "
                 "attempt to write a readonly database (code 8)"}}));
  EXPECT_TRUE(reports->reports.empty()) << "only rejections are reported from on_failed";
}

TEST_F(SendLoopTest, WaitUntilEmptyReturnsAtTheFirstCheckOnAnEmptyQueue) {
  start();
  runtime.block_on(daemon->wait_until_empty(5s));
  // No drain wait was recorded, so the queue is checked before the first sleep.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), DRAIN_POLL_INTERVAL), 0);
}

TEST_F(SendLoopTest, WaitUntilEmptyGivesUpAfterTheLimitOnAStuckQueue) {
  endpoint.set_default_response(HttpResponse{.status = 503});
  push(track("stuck"));
  start();
  const auto started = Clock::now();
  runtime.block_on(daemon->wait_until_empty(300ms));
  // The waits of the seam last about 1 ms whatever was asked for, so this holds only if the limit
  // is measured in real time and not as a sum of requested waits.
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_FALSE(queue_empty());
}

TEST_F(SendLoopTest, AbortDuringASendLeavesTheEntryQueued) {
  // The endpoint records the request but withholds the answer, which keeps the send open until the
  // daemon is destroyed.
  endpoint.set_default_response(HttpResponse{.hold = true});
  push(track("interrupted"));
  start();
  run_until([&] { return endpoint.requests().size() == 1; });

  // The queue lock is free while the send is under way: producers can queue meanwhile.
  push(track("queued during the send"));
  daemon.reset();
  // Runs the runtime so that the aborted loop can wind down before a new one uses the same
  // transport.
  runtime.block_on(runtime::sleep(20ms));

  // The transport is free again: a new loop delivers both, the interrupted one a second time.
  endpoint.set_default_response(HttpResponse{});
  endpoint.release_held();
  start();
  // The first loop had an entry from its first cycle on and recorded no idle wait, so this one
  // comes from the second loop.
  run_until([&] { return idled(); });
  EXPECT_TRUE(queue_empty());
  // The second loop again takes the newest first, so the interrupted entry comes last. An aborted
  // send can thus reach the endpoint twice but is not lost.
  EXPECT_EQ(request_events(),
            (std::vector<std::string>{"interrupted", "queued during the send", "interrupted"}));
}

}  // namespace
}  // namespace oak::tracking
