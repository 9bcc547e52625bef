// How long the Wanderly ran and whether the kernel's out-of-memory killer ended it, as the real
// watchdog reports them in the crash event, the attachment and the log: a client that really
// runs for a while, and one that really runs out of memory in a small memory cgroup.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/watchdog_run.h"
#include "tests/support/memory_cgroup.h"

namespace oak::testing {
namespace {

using nlohmann::json;

class CrashContextRun : public WatchdogRun {
 protected:
  // The crash event's properties and the attachment of the one crash of this test.
  std::pair<json, json> reported() const {
    EXPECT_EQ(endpoint.requests().size(), 1u) << read_file(log_path());
    if (endpoint.requests().empty()) return {};
    const json event = json::parse(endpoint.requests()[0].body)["batch"][0]["properties"];
    const json attachment =
        json::parse(read_file(fmt::format("{}/crash-reports/{}.json", data, SESSION)));
    return {event, attachment};
  }
};

TEST_F(CrashContextRun, TheRunTimeOfAClientIsInTheEventTheAttachmentAndTheLog) {
  auto client = start_client("exit:3");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_watch(watchdog);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

  const auto [event, attachment] = reported();
  ASSERT_TRUE(event.contains("wanderly_run_ms")) << event;
  const auto run_ms = event["wanderly_run_ms"].get<std::uint64_t>();
  // At least the time it was kept waiting; at most what a loaded machine adds around it.
  EXPECT_GE(run_ms, 1500u);
  EXPECT_LT(run_ms, 15000u);
  EXPECT_EQ(attachment["wanderly_run_ms"], run_ms);
  // Its place: right after "pid" in the attachment, "oom_killed" after it.
  const std::string text = read_file(fmt::format("{}/crash-reports/{}.json", data, SESSION));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(fmt::format("\"pid\": {},\n  \"wanderly_run_ms\": {},\n  \"oom_killed\": "
                                   "(false|null),\n  \"event_id\"",
                                   client.pid(), run_ms))))
      << text;
  const auto records = log_records();
  const auto crash_line =
      std::find(records.begin(), records.end(), unexpected_exit_record(client.pid(), "exit 3"));
  ASSERT_NE(crash_line, records.end());
  ASSERT_NE(crash_line + 1, records.end());
  EXPECT_TRUE(
      (crash_line + 1)
          ->starts_with(fmt::format("INFO oak_watchdog] Wanderly pid {} ran for 1.", client.pid())))
      << *(crash_line + 1);
}

TEST_F(CrashContextRun, AnOutOfMemoryKillIsToldFromAKill) {
  struct Case {
    const char* name;
    bool kill_first;
    bool oom_killed;
  };
  const Case cases[] = {
      {"the OOM killer ends it", false, true},
      {"kill -9 ends it", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.take_requests();
    std::filesystem::remove_all(data);
    auto cgroup = MemoryCgroup::create(64ull << 20);
    if (!cgroup) GTEST_SKIP() << cgroup.error();
    auto client = start_client("allocate");
    ASSERT_TRUE(cgroup->add(client.pid()));
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    wait_for_watch(watchdog);
    if (c.kill_first) ::kill(client.pid(), SIGKILL);
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

    const auto [event, attachment] = reported();
    EXPECT_EQ(event["exit_code"], "signal SIGKILL");
    EXPECT_EQ(event["oom_killed"], c.oom_killed) << event;
    EXPECT_EQ(attachment["oom_killed"], c.oom_killed);
    const auto records = log_records();
    const std::string oom_words = c.oom_killed
                                      ? "; the kernel's out-of-memory killer ended it"
                                      : "; the kernel's out-of-memory killer did not end it";
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& record) {
      return record.starts_with(
                 fmt::format("INFO oak_watchdog] Wanderly pid {} ran for ", client.pid())) &&
             record.ends_with(oom_words);
    })) << read_file(log_path());
  }
}

}  // namespace
}  // namespace oak::testing
