// The fixture of the end-to-end runs of the real oak_watchdog binary: a throwaway HOME and data
// directory, stand-in client and launcher processes, and a local HTTPS tracking endpoint with a
// certificate authority made for the test.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_endpoint.h"
#include "tests/support/launcher_record.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/watchdog_start.h"

namespace oak::testing {

inline constexpr std::string_view SESSION = "123e4567-e89b-12d3-a456-426614174000";
inline constexpr std::string_view LOGS_TARGET = "oak_launcher_core::logs";

// The stand-in client sets its core size limit to 0, which stops a core file unless the
// machine pipes core dumps to a program: the kernel then ignores that limit.
// Holds `database` as the launcher does while it runs: SQLite's exclusive locking mode after one
// write, until the connection is closed (sqlite3_close).
inline sqlite3* hold_queue_file(const std::string& database) {
  sqlite3* holder = nullptr;
  EXPECT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(holder,
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN IMMEDIATE; CREATE TABLE IF NOT "
                         "EXISTS held (x); COMMIT;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  return holder;
}

inline std::string segv_description() {
  return read_file("/proc/sys/kernel/core_pattern").starts_with("|")
             ? "signal SIGSEGV (core dumped)"
             : "signal SIGSEGV";
}

// One run of the watchdog in its own HOME, data directory and launcher record.
class WatchdogRun : public ::testing::Test {
 protected:
  TempDir dir;
  std::string home = dir / "home";
  std::string data = dir / "data";
  std::string record = dir / "launcher.record";
  std::string launcher = OAK_STANDIN_LAUNCHER_PATH;

  // Every run reports its crash event to this endpoint, which answers 200 unless a test says
  // otherwise.
  TestCertificateAuthority authority{dir / "ca"};
  HttpsEndpoint endpoint{authority};

  // The user's runtime folder, where an attachment goes that the data directory does not take.
  std::string runtime = dir / "runtime";

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
  }

  std::string log_path() const { return home + "/Library/Logs/OakhollowLauncherLight/output.log"; }

  // HOME, data directory and launcher record of this run, output captured. The endpoint comes
  // with every start (start_watchdog).
  SpawnOptions options() const {
    SpawnOptions options;
    options.capture_output = true;
    return options;
  }
  std::vector<std::string> run_env() const {
    return {"HOME=" + home, "OAK_LAUNCHER_DATA_DIR=" + data, "OAK_STANDIN_RECORD=" + record,
            "XDG_RUNTIME_DIR=" + runtime};
  }
  AnalyticsTarget local_endpoint() const {
    return LocalEndpoint{endpoint.url(), authority.ca_file()};
  }

  // Starts `program` (through `wrapper`, if any) with `arguments`, reporting to this test's
  // endpoint unless `analytics` says otherwise.
  Subprocess start_watchdog(std::vector<std::string> arguments,
                            std::vector<std::string> wrapper = {},
                            std::string program = OAK_WATCHDOG_PATH,
                            std::optional<AnalyticsTarget> analytics = std::nullopt,
                            std::vector<std::string> env = {}) const {
    if (env.empty()) env = run_env();
    return oak::testing::start_watchdog(
        WatchdogStart{.program = std::move(program),
                      .arguments = std::move(arguments),
                      .analytics = analytics ? *analytics : local_endpoint(),
                      .set_env = std::move(env),
                      .wrapper = std::move(wrapper)},
        options());
  }

  std::vector<std::string> watch_arguments(pid_t pid, const std::string& exe,
                                           std::string_view session = SESSION) const {
    return {"--pid",
            std::to_string(pid),
            "--wanderly-exe",
            exe,
            "--session-id",
            std::string(session),
            "--wanderly-version",
            "0.9.1",
            "--launcher-exe",
            launcher};
  }

  // A stand-in client that performs `action` once a line arrives on its standard input.
  static Subprocess start_client(const std::string& action,
                                 const std::string& exe = OAK_STANDIN_CLIENT_PATH) {
    SpawnOptions options;
    options.pipe_stdin = true;
    return Subprocess::start({exe, "--wait-stdin", action}, options);
  }

  static void wait_for_watch(const Subprocess& watchdog) {
    while (watchdog.stdout_so_far().find("Watching Wanderly pid") == std::string::npos) {
      ASSERT_EQ(waitpid(watchdog.pid(), nullptr, WNOHANG), 0) << "the watchdog ended early";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Lets `client` act once `watchdog` watches it, reaps the client as a launcher would (racing
  // with the watchdog's look at its status), and returns the watchdog's exit status.
  static int end_client_under_watch(Subprocess& client, Subprocess& watchdog) {
    wait_for_watch(watchdog);
    if (::testing::Test::HasFatalFailure()) return -1;
    client.write_stdin("go\n");
    client.wait();
    return watchdog.wait();
  }

  static std::string unexpected_exit_record(pid_t pid, std::string_view description) {
    return fmt::format(
        "WARN oak_watchdog] Wanderly pid {} exited unexpectedly ({}); dialog suppressed: false",
        pid, description);
  }

  // The log file's records without their time stamps: "LEVEL target] message". Parsed by hand:
  // a regular expression recurses once per character and a 100 KiB line overflows the stack.
  std::vector<std::string> log_records() const {
    std::vector<std::string> records;
    std::string text = read_file(log_path());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string one = text.substr(start, end - start);
      // "[<time> <LEVEL> <target>] <message>"
      const std::size_t close = one.find("] ");
      const std::size_t first_space = one.find(' ');
      const std::size_t second_space =
          first_space == std::string::npos ? std::string::npos : one.find(' ', first_space + 1);
      if (one.starts_with('[') && close != std::string::npos && second_space < close &&
          first_space > 1 && one.find(' ', second_space + 1) > close) {
        records.push_back(one.substr(first_space + 1, close + 1 - first_space - 1) +
                          one.substr(close + 1));
      } else {
        records.push_back("unparsed: " + one);
      }
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return records;
  }

  bool logged(std::string_view record) const {
    const auto records = log_records();
    return std::find(records.begin(), records.end(), record) != records.end();
  }

  // For a launch that must happen: the watchdog never waits for the launcher, so its record is
  // waited for, long enough for a loaded sanitizer run.
  std::vector<LauncherRecord> launcher_records_after_wait() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(record).find("\nend\n") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return read_launcher_records(record);
  }

  // For a launch that must not happen, once the watchdog has exited: a launcher started at the
  // very end would still write its record within this settle.
  std::vector<LauncherRecord> launcher_records_after_settle() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return read_launcher_records(record);
  }
};

}  // namespace oak::testing
