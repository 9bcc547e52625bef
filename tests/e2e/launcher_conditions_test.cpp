// End-to-end runs of the real oak_watchdog binary under conditions that real launchers and
// machines create: standard streams that nobody reads, signal dispositions passed on by the
// launcher, stray signals sent to the watchdog, and a Wanderly started through a wrapper that
// ends in exec. Each must still end in a crash handed off: the crash seen, the event sent, the
// attachment written, the launcher started.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/watchdog_run.h"

namespace oak::testing {
namespace {

class LauncherConditions : public WatchdogRun {
 protected:
  // Every row of a table starts from an empty log, data directory and launcher record.
  void start_afresh() {
    std::filesystem::remove(log_path());
    std::filesystem::remove_all(data);
    std::filesystem::remove(record);
    endpoint.take_requests();
  }

  // Waits until the log shows `text` (the watchdog's standard output may be a pipe nobody
  // reads); fails if the watchdog ends first.
  void wait_for_log(const Subprocess& watchdog, std::string_view text) {
    while (read_file(log_path()).find(text) == std::string::npos) {
      ASSERT_EQ(waitpid(watchdog.pid(), nullptr, WNOHANG), 0) << "the watchdog ended early:\n"
                                                              << read_file(log_path());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The client crashes under the watch; the whole handoff follows.
  void crash_and_expect_handoff(Subprocess& client, Subprocess& watchdog) {
    wait_for_log(watchdog, "Watching Wanderly pid");
    if (HasFatalFailure()) return;
    client.write_stdin("go\n");
    client.wait();
    EXPECT_EQ(watchdog.wait(), 0);
    expect_handoff(client.pid());
  }

  void expect_handoff(pid_t client) {
    EXPECT_TRUE(logged(unexpected_exit_record(client, segv_description())))
        << read_file(log_path());
    EXPECT_TRUE(endpoint.wait_for_requests(1)) << "no crash event reached the endpoint";
    EXPECT_TRUE(logged(fmt::format(
        "INFO oak_watchdog] Crash attachment written to {}/crash-reports/{}.json", data, SESSION)))
        << read_file(log_path());
    EXPECT_TRUE(std::filesystem::exists(fmt::format("{}/crash-reports/{}.json", data, SESSION)));
    const auto launched = launcher_records_after_wait();
    ASSERT_EQ(launched.size(), 1u);
    // Nothing the watchdog held back (a pending stray signal) reaches the launcher.
    EXPECT_EQ(launched[0].sigmask, "empty");
    for (const auto& r : log_records()) EXPECT_FALSE(r.starts_with("ERROR")) << r;
  }
};

// A pipe that the test keeps open for reading but never reads, filled to the brim first.
class FullPipe {
 public:
  explicit FullPipe(const std::string& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    close(filler);
  }
  ~FullPipe() {
    close(reader_);
    std::filesystem::remove(path_);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

 private:
  std::string path_;
  int reader_ = -1;
};

TEST_F(LauncherConditions, WhatTheLauncherPassesOnNeverCostsTheHandoff) {
  const std::string fifo = dir / "console";
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    bool full_pipe;
    std::string note;  // the record that must say what happened; empty for none
  };
  const Case cases[] = {
      {"standard output a full pipe",
       {"/bin/sh", "-c", fmt::format("exec \"$0\" \"$@\" >'{}'", fifo)},
       true,
       "WARN oak_launcher_core::logs] Console output to standard output dropped because it would "
       "block; the log file keeps every line"},
      {"standard error a full pipe",
       {"/bin/sh", "-c", fmt::format("exec \"$0\" \"$@\" 2>'{}'", fifo)},
       true,
       "WARN oak_launcher_core::logs] Console output to standard error dropped because it would "
       "block; the log file keeps every line"},
      // The report is the watchdog's child: the kernel would reap it before the watchdog waits.
      {"SIGCHLD ignored", {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    std::optional<FullPipe> pipe;
    if (c.full_pipe) pipe.emplace(fifo);
    auto client = start_client("signal:SIGSEGV");
    auto watchdog =
        start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), c.wrapper);
    crash_and_expect_handoff(client, watchdog);
    if (c.note.empty()) continue;
    const auto records = log_records();
    // Once, right after the first line that did not fit; the report program, which writes to
    // the same streams, notes it once for itself.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1], c.note) << read_file(log_path());
    EXPECT_EQ(std::count(records.begin(), records.end(), c.note), 2) << read_file(log_path());
  }
}

TEST_F(LauncherConditions, StraySignalsWhileWaitingAreLoggedAndTheWatchGoesOn) {
  const std::pair<int, std::string> cases[] = {
      {SIGUSR1, "SIGUSR1"},
      {SIGUSR2, "SIGUSR2"},
      {SIGALRM, "SIGALRM"},
      {SIGRTMIN + 2, "SIGRTMIN+2"},
  };
  for (const auto& [signal, name] : cases) {
    SCOPED_TRACE(name);
    start_afresh();
    auto client = start_client("signal:SIGSEGV");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    wait_for_log(watchdog, "Watching Wanderly pid");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(kill(watchdog.pid(), signal), 0);
    wait_for_log(watchdog,
                 fmt::format("INFO oak_watchdog] Ignoring {} sent to the watchdog", name));
    ASSERT_FALSE(HasFatalFailure());
    crash_and_expect_handoff(client, watchdog);
  }
}

// A storm of stray signals: each is counted, none is lost, and the log grows by a few lines a
// second for each signal instead of one line for each signal that came.
TEST_F(LauncherConditions, AStormOfStraySignalsIsCountedInFewLines) {
  auto client = start_client("signal:SIGSEGV");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_log(watchdog, "Watching Wanderly pid");
  ASSERT_FALSE(HasFatalFailure());
  const int realtime = SIGRTMIN + 1;
  std::uint64_t realtime_queued = 0;
  const auto storm_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_EQ(kill(watchdog.pid(), SIGUSR1), 0);
    // A real-time signal is queued for each kill, up to the user's limit of pending signals.
    if (kill(watchdog.pid(), realtime) == 0) {
      ++realtime_queued;
    } else {
      ASSERT_EQ(errno, EAGAIN);
    }
  }
  const auto storm = std::chrono::steady_clock::now() - storm_start;
  crash_and_expect_handoff(client, watchdog);

  // The first line of each signal, then "N more" lines: at most one a second while the storm
  // lasts and one at the end.
  const auto storm_seconds = std::chrono::duration_cast<std::chrono::seconds>(storm).count();
  const std::size_t most_lines = static_cast<std::size_t>(storm_seconds) + 3;
  for (const std::string name : {"SIGUSR1", "SIGRTMIN+1"}) {
    SCOPED_TRACE(name);
    std::size_t lines = 0;
    std::uint64_t counted = 0;
    const std::string first = "INFO oak_watchdog] Ignoring " + name + " sent to the watchdog";
    const std::string more_prefix = "INFO oak_watchdog] Ignoring ";
    const std::string more_suffix = " more " + name + " sent to the watchdog";
    for (const std::string& record : log_records()) {
      if (record == first) {
        ++lines;
        ++counted;
      } else if (record.starts_with(more_prefix) && record.ends_with(more_suffix)) {
        ++lines;
        std::string digits = record.substr(more_prefix.size(),
                                           record.size() - more_prefix.size() - more_suffix.size());
        // Grouped by thousands, as "4,414".
        if (digits.size() > 3) {
          EXPECT_NE(digits.find(','), std::string::npos) << record;
        }
        std::erase(digits, ',');
        counted += std::stoull(digits);
      }
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, most_lines) << read_file(log_path());
    // Real-time signals are each delivered: every one is counted. SIGUSR1 merges while pending.
    if (name == "SIGRTMIN+1") {
      EXPECT_EQ(counted, realtime_queued);
    }
  }
  EXPECT_LT(log_records().size(), 100u) << read_file(log_path());
}

// Sent while the crash is handed off (the event waits for the endpoint's answer), after the
// watch has ended: held back until the handoff is done, then logged.
TEST_F(LauncherConditions, StraySignalsDuringTheHandoffAreLoggedAfterIt) {
  endpoint.set_default_response(HttpResponse{.status = 200, .hold = true});
  auto client = start_client("signal:SIGSEGV");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_log(watchdog, "Watching Wanderly pid");
  ASSERT_FALSE(HasFatalFailure());
  client.write_stdin("go\n");
  client.wait();
  ASSERT_TRUE(endpoint.wait_for_requests(1));
  ASSERT_EQ(kill(watchdog.pid(), SIGUSR2), 0);
  ASSERT_EQ(kill(watchdog.pid(), SIGRTMAX), 0);
  endpoint.release_held();
  EXPECT_EQ(watchdog.wait(), 0);
  expect_handoff(client.pid());
  const auto records = log_records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2],
            "INFO oak_watchdog] Ignoring SIGUSR2 sent to the watchdog");
  EXPECT_EQ(records.back(), "INFO oak_watchdog] Ignoring SIGRTMAX sent to the watchdog");
}

// The launcher starts the Wanderly through a wrapper that ends in exec; the pid it knows runs
// the shell for a moment.
TEST_F(LauncherConditions, AWrapperThatExecsTheClientIsWaitedFor) {
  const std::string shell = std::filesystem::canonical("/bin/sh");
  struct Case {
    std::string script;
    bool gated;  // the wrapper execs only once the test has seen the watchdog wait for it
  };
  const Case cases[] = {
      {"sleep 0.4; exec \"$0\" \"$@\"", false},
      {"read line; exec \"$0\" \"$@\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start_afresh();
    SpawnOptions options;
    options.pipe_stdin = true;
    auto client = Subprocess::start(
        {"/bin/sh", "-c", c.script, OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "signal:SIGSEGV"},
        options);
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    if (c.gated) {
      wait_for_log(watchdog, fmt::format("INFO oak_watchdog] Process {} runs `{}`; waiting up to 5 "
                                         "s for it to start `{}`",
                                         client.pid(), shell, OAK_STANDIN_CLIENT_PATH));
      ASSERT_FALSE(HasFatalFailure());
      client.write_stdin("exec\n");
    }
    crash_and_expect_handoff(client, watchdog);
  }
}

TEST_F(LauncherConditions, AWrapperThatNeverExecsTheClientIsNamedNotCalledReused) {
  const std::string shell = std::filesystem::canonical("/bin/sh");
  struct Case {
    std::string script;
    std::string error;  // with {0} the pid, {1} the shell and {2} the client
  };
  const Case cases[] = {
      {"sleep 30; exit 0",
       "Process {0} still runs `{1}`, not `{2}`, after waiting 5 s for it to start the Wanderly"},
      {"read line; exit 3",
       "Process {0} ended before the watchdog saw it run `{2}` (it ran `{1}`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start_afresh();
    SpawnOptions options;
    options.pipe_stdin = true;
    auto wrapper = Subprocess::start({"/bin/sh", "-c", c.script}, options);
    auto watchdog = start_watchdog(watch_arguments(wrapper.pid(), OAK_STANDIN_CLIENT_PATH));
    wait_for_log(watchdog, fmt::format("Process {} runs `{}`; waiting", wrapper.pid(), shell));
    ASSERT_FALSE(HasFatalFailure());
    wrapper.write_stdin("end\n");
    EXPECT_EQ(watchdog.wait(), 0);
    EXPECT_EQ(log_records().back(), "ERROR oak_watchdog] Crash watchdog stopped with an error: " +
                                        fmt::format(fmt::runtime(c.error), wrapper.pid(), shell,
                                                    OAK_STANDIN_CLIENT_PATH));
  }
  EXPECT_FALSE(std::filesystem::exists(data + "/crash-reports"));
  EXPECT_EQ(launcher_records_after_settle().size(), 0u);
}

}  // namespace
}  // namespace oak::testing
