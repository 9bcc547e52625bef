// End-to-end runs of the real oak_watchdog binary at the edges of the watch: pids that can never
// be a Wanderly, kernels that keep no exit status for a reaped process (played by a preloaded
// library that makes the pidfd's exit information unavailable), and termination signals sent to
// the watchdog while it waits and while it hands a crash over.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/watchdog_run.h"

namespace oak::testing {
namespace {

std::string kernel_release() {
  utsname name{};
  uname(&name);
  return name.release;
}

std::string source_record(bool old_kernel) {
  if (old_kernel) {
    return fmt::format(
        "INFO oak_watchdog] Exit status source: the ended process's /proc entry only (Linux {}, "
        "before 6.15); the exit status is lost when the Wanderly's parent reaps it before the "
        "watchdog reads it",
        kernel_release());
  }
  return fmt::format(
      "INFO oak_watchdog] Exit status source: the process descriptor (Linux {}); the exit status "
      "is read even when the Wanderly's parent reaps it at once",
      kernel_release());
}

std::string lost_status_record(pid_t pid) {
  return fmt::format(
      "ERROR oak_watchdog] Crash watchdog stopped with an error: Process {} ended, but its exit "
      "status could not be read: its parent reaped it before its exit status could be read, and "
      "this kernel (Linux {}) cannot report the exit status of a process reaped by its parent "
      "(Linux 6.15 and later can)",
      pid, kernel_release());
}

class WatchEdges : public WatchdogRun {
 protected:
  // The watchdog as it runs on a kernel before 6.13: ioctl(PIDFD_GET_INFO) is unknown.
  Subprocess start_old_kernel_watchdog(std::vector<std::string> arguments) {
    std::vector<std::string> env = run_env();
    env.push_back(std::string("LD_PRELOAD=") + OAK_OLD_KERNEL_PRELOAD_PATH);
    // A sanitizer build wants its runtime first in the list; the preloaded library uses none.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return start_watchdog(std::move(arguments), {}, OAK_WATCHDOG_PATH, std::nullopt, env);
  }

  bool crash_reports_exist() const { return std::filesystem::exists(data + "/crash-reports"); }
};

TEST_F(WatchEdges, PidsThatCanNeverBeAWanderlyAreRefusedAtOnce) {
  // The shell's pid becomes the watchdog's by exec.
  auto itself = start_watchdog(
      {launcher}, {"/bin/sh", "-c",
                   "exec \"$0\" --pid $$ --wanderly-exe \"$0\" --session-id s --wanderly-version 1 "
                   "--launcher-exe \"$1\""});
  EXPECT_EQ(itself.wait(), 0);
  EXPECT_EQ(log_records().back(),
            fmt::format("ERROR oak_watchdog] Crash watchdog stopped with an error: Process {} is "
                        "this watchdog itself, not `{}`; refusing to watch it",
                        itself.pid(), OAK_WATCHDOG_PATH));

  if (read_file("/proc/2/comm") != "kthreadd\n") GTEST_SKIP() << "pid 2 is not kthreadd here";
  std::filesystem::remove(log_path());
  // A kernel thread has no executable, and its name matches this file name.
  auto kernel_thread = start_watchdog(watch_arguments(2, "/usr/sbin/kthreadd"));
  EXPECT_EQ(kernel_thread.wait(), 0);
  EXPECT_EQ(log_records().back(),
            "ERROR oak_watchdog] Crash watchdog stopped with an error: Process 2 is the kernel "
            "thread `kthreadd`, not `/usr/sbin/kthreadd`; refusing to watch it");
  EXPECT_FALSE(crash_reports_exist());
}

// Short of descriptors, each call the watch makes fails in turn as the limit rises: each run
// names the call that failed and never takes the running client for one that is gone.
TEST_F(WatchEdges, ALowOpenFileLimitNamesTheCallAndNeverTheProcessGone) {
  SpawnOptions options;
  options.pipe_stdin = true;
  auto client = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "exit:3"}, options);
  std::size_t named = 0;
  for (int limit = 4; limit <= 10; ++limit) {
    SCOPED_TRACE(fmt::format("open-file limit {}", limit));
    std::filesystem::remove_all(home + "/Library");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH),
                                   {"/usr/bin/prlimit", fmt::format("--nofile={}", limit), "--"},
                                   OAK_WATCHDOG_PATH, SkipAnalytics{});
    // A run that gets its watch going waits for the client; that one is ended by SIGTERM.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto running = [&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(watchdog.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                 0 &&
             info.si_pid == 0;
    };
    while (running() && read_file(log_path()).find("Watching Wanderly pid") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(watchdog.pid(), SIGTERM);
    watchdog.wait();
    const std::string output = read_file(log_path()) + watchdog.stderr_text();
    EXPECT_EQ(output.find("is not running"), std::string::npos) << output;
    // Every "Too many open files" follows the name of the call that met it.
    for (std::size_t at = output.find("Too many open files"); at != std::string::npos;
         at = output.find("Too many open files", at + 1)) {
      ++named;
      const std::size_t line = output.rfind('\n', at) + 1;
      const std::string before = output.substr(line, at - line);
      EXPECT_TRUE(before.ends_with(": ")) << output;
      EXPECT_FALSE(before.ends_with("error: ")) << "no call named: " << output;
    }
  }
  EXPECT_GT(named, 0u) << "no limit was low enough to fail a call";
  client.write_stdin("\n");
  EXPECT_EQ(client.wait(), 3 << 8);
}

// A client that ends while the watchdog starts, reaped at once by its parent (this test): the
// watchdog either finds no process, or it got hold of it and reports its end with its status.
// Never an error of the wait, which would mean that the process it verified was lost between
// verification and the watch.
TEST_F(WatchEdges, AClientEndingWhileTheWatchdogStartsIsNeverLostInBetween) {
  int attached = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(log_path());
    // Ends 0 to 90 ms after its start, so that some rounds end around the watchdog's attach.
    auto client =
        Subprocess::start({"/bin/sh", "-c", fmt::format("sleep 0.{:03}; exit 7", round * 10)});
    auto watchdog = start_watchdog(watch_arguments(client.pid(), "/bin/sh"));
    client.wait();
    EXPECT_EQ(watchdog.wait(), 0);
    const std::string last = log_records().back();
    const bool not_found =
        last == fmt::format(
                    "ERROR oak_watchdog] Crash watchdog stopped with an error: Process {} "
                    "is not running; nothing to watch",
                    client.pid());
    const bool handled = logged(unexpected_exit_record(client.pid(), "exit 7"));
    EXPECT_TRUE(not_found || handled) << read_file(log_path());
    attached += handled;
  }
  // Which of the two it is depends on the scheduling of three processes.
  RecordProperty("attached", attached);
}

TEST_F(WatchEdges, TheKernelsSourceOfExitStatusIsLoggedOnce) {
  for (const bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "old kernel" : "this kernel");
    std::filesystem::remove(log_path());
    auto client = start_client("exit:0");
    const auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH);
    auto watchdog = old_kernel ? start_old_kernel_watchdog(arguments) : start_watchdog(arguments);
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    const auto records = log_records();
    ASSERT_GE(records.size(), 5u) << read_file(log_path());
    // After the arguments, before the watch.
    EXPECT_EQ(records[3], source_record(old_kernel));
    EXPECT_EQ(
        std::count_if(records.begin(), records.end(),
                      [](const std::string& r) { return r.find("Exit status source:") != r.npos; }),
        1);
  }
}

// The client's parent (this test) reaps it only 300 ms after its end, as a launcher that polls:
// the zombie is there to be read.
TEST_F(WatchEdges, OldKernelLateReaperTheCrashIsHandled) {
  auto client = start_client("signal:SIGSEGV");
  auto watchdog = start_old_kernel_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_watch(watchdog);
  ASSERT_FALSE(HasFatalFailure());
  client.write_stdin("go\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.wait();
  EXPECT_EQ(watchdog.wait(), 0);
  EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), segv_description())))
      << read_file(log_path());
  EXPECT_EQ(launcher_records_after_wait().size(), 1u);
}

// The parent reaps at once, and the watchdog is held still until it has: the status is gone for
// good on such a kernel. The run says so and why; nothing is guessed, nothing reported clean.
TEST_F(WatchEdges, OldKernelStatusReapedAwayIsReportedAsLost) {
  for (const std::string action : {"exit:0", "signal:SIGKILL"}) {
    SCOPED_TRACE(action);
    std::filesystem::remove(log_path());
    auto client = start_client(action);
    auto watchdog =
        start_old_kernel_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    wait_for_watch(watchdog);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(kill(watchdog.pid(), SIGSTOP), 0);
    client.write_stdin("go\n");
    client.wait();
    ASSERT_EQ(kill(watchdog.pid(), SIGCONT), 0);
    EXPECT_EQ(watchdog.wait(), 0);
    EXPECT_EQ(log_records().back(), lost_status_record(client.pid())) << read_file(log_path());
  }
  EXPECT_FALSE(crash_reports_exist());
  EXPECT_EQ(launcher_records_after_settle().size(), 0u);
}

// The parent is blocked in waitpid when the client ends, and races the watchdog. Each round ends
// in one of two ways only: the end handled as what it was, or the loss reported as such; never a
// crash taken for a clean exit or the other way round, never a wrong description.
TEST_F(WatchEdges, OldKernelImmediateReaperNeverGivesAWrongEnd) {
  int handled = 0;
  for (int round = 0; round < 8; ++round) {
    const bool clean = round % 2 == 1;
    SCOPED_TRACE(fmt::format("round {}, {}", round, clean ? "exit 0" : "exit 3"));
    std::filesystem::remove(log_path());
    auto client = start_client(clean ? "exit:0" : "exit:3");
    auto watchdog =
        start_old_kernel_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    const auto records = log_records();
    const std::string right =
        clean ? fmt::format("INFO oak_watchdog] Wanderly pid {} exited cleanly", client.pid())
              : unexpected_exit_record(client.pid(), "exit 3");
    if (logged(right)) {
      ++handled;
    } else {
      EXPECT_EQ(records.back(), lost_status_record(client.pid())) << read_file(log_path());
    }
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const std::string& r) {
                              return r.find(clean ? "exited unexpectedly" : "exited cleanly") !=
                                     r.npos;
                            }),
              0);
  }
  // How many rounds win is the kernel's scheduling; the benchmark measures it.
  RecordProperty("handled", handled);
}

// On such a kernel the watch also wakes when the client's executable is closed (the first sign of
// its end); another program that reads the file must not end the watch.
TEST_F(WatchEdges, OldKernelOthersReadingTheExecutableDoNotEndTheWatch) {
  auto client = start_client("exit:4");
  auto watchdog = start_old_kernel_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_watch(watchdog);
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(read_file(OAK_STANDIN_CLIENT_PATH).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waitpid(watchdog.pid(), nullptr, WNOHANG), 0) << "the watch ended early";
  client.write_stdin("go\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.wait();
  EXPECT_EQ(watchdog.wait(), 0);
  EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), "exit 4"))) << read_file(log_path());
}

// A client whose main thread ends first (pthread_exit) and whose other thread goes on, while
// another program opens and closes its executable: that is no end. The watch goes on and still
// takes termination signals; when the other thread crashes, the crash is never taken for a clean
// exit. Where the kernel keeps the status in the pidfd, it is the crash; before 6.15 it is the
// crash or, where only the main thread's own status is left, an error that says so.
TEST_F(WatchEdges, AMainThreadThatEndsFirstIsNoEndOfTheClient) {
  for (const bool old_kernel : {false, true}) {
    // The main thread ends before the watch begins, or while it waits.
    for (const bool during_the_watch : {false, true}) {
      for (const bool stop_the_watch : {false, true}) {
        SCOPED_TRACE(
            fmt::format("{}, main thread ends {}, {}", old_kernel ? "old kernel" : "this kernel",
                        during_the_watch ? "during the watch" : "before it",
                        stop_the_watch ? "SIGTERM to the watchdog" : "the client crashes"));
        std::filesystem::remove(log_path());
        SpawnOptions options;
        options.pipe_stdin = true;
        auto client = Subprocess::start(
            {OAK_STANDIN_CLIENT_PATH, "--wait-stdin",
             during_the_watch ? "--main-thread-ends-on-line" : "--main-thread-first",
             "signal:SIGSEGV"},
            options);
        const auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH);
        auto watchdog =
            old_kernel ? start_old_kernel_watchdog(arguments) : start_watchdog(arguments);
        wait_for_watch(watchdog);
        ASSERT_FALSE(HasFatalFailure());
        if (during_the_watch) {
          client.write_stdin("end the main thread\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int i = 0; i < 3; ++i) {
          EXPECT_FALSE(read_file(OAK_STANDIN_CLIENT_PATH).empty());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(waitpid(watchdog.pid(), nullptr, WNOHANG), 0) << "the watch ended early";

        if (stop_the_watch) {
          ASSERT_EQ(kill(watchdog.pid(), SIGTERM), 0);
          EXPECT_EQ(watchdog.wait(), 0);
          EXPECT_EQ(log_records().back(),
                    fmt::format("WARN oak_watchdog] Crash watchdog stopped by SIGTERM while "
                                "watching pid {}",
                                client.pid()))
              << read_file(log_path());
          EXPECT_EQ(waitpid(client.pid(), nullptr, WNOHANG), 0) << "the client was harmed";
          continue;
        }
        client.write_stdin("go\n");
        // Reaped late, as by a launcher that polls: the zombie is there to be read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.wait();
        EXPECT_EQ(watchdog.wait(), 0);
        const std::string crash = unexpected_exit_record(client.pid(), segv_description());
        const std::string main_thread_only = fmt::format(
            "ERROR oak_watchdog] Crash watchdog stopped with an error: Process {} ended, but its "
            "exit status could not be read: its main thread ended before its other threads, and "
            "this kernel (Linux {}) shows only that thread's own exit status, not the exit status "
            "of the process",
            client.pid(), kernel_release());
        if (old_kernel) {
          EXPECT_TRUE(logged(crash) || log_records().back() == main_thread_only)
              << read_file(log_path());
        } else {
          EXPECT_TRUE(logged(crash)) << read_file(log_path());
        }
        EXPECT_FALSE(
            logged(fmt::format("INFO oak_watchdog] Wanderly pid {} exited cleanly", client.pid())));
      }
    }
  }
}

// The source of the exit status is found without starting a process, so neither a SIGCHLD
// ignored by whoever started the watchdog (its children are reaped at once) nor a process limit
// reached (as an ordinary user, at RLIMIT_NPROC) makes this kernel pass for an old one; and a
// crash of a client reaped at once by its parent is still seen for what it was.
TEST_F(WatchEdges, TheSourceIsFoundWhateverLimitsTheWatchdogsChildren) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the watchdog as another user";
  // The second run is of user nobody, which must be able to write the logs.
  for (const std::string& folder : {dir.path(), home}) {
    std::filesystem::permissions(folder, std::filesystem::perms::all);
  }
  struct Case {
    std::string name;
    std::vector<std::string> client_wrapper;
    std::vector<std::string> watchdog_wrapper;
  };
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  std::vector<std::string> at_process_limit = as_nobody;
  // Nobody's processes are the client and the watchdog: a limit of 1 refuses any other.
  at_process_limit.insert(at_process_limit.end(), {"/usr/bin/prlimit", "--nproc=1", "--"});
  const Case cases[] = {
      {"SIGCHLD ignored", {}, {"/bin/bash", "-c", "trap '' CHLD; exec \"$0\" \"$@\""}},
      {"at RLIMIT_NPROC", as_nobody, at_process_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the previous run created is made anew by this run's user.
    std::filesystem::remove_all(home + "/Library");
    std::filesystem::remove_all(data);
    std::vector<std::string> client_command = c.client_wrapper;
    client_command.insert(client_command.end(),
                          {OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "signal:SIGSEGV"});
    SpawnOptions options;
    options.pipe_stdin = true;
    auto client = Subprocess::start(client_command, options);
    // A sanitizer build's leak check runs in a thread of its own at the end, which the process
    // limit refuses; other builds ignore the variable.
    auto env = run_env();
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=0");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH),
                                   c.watchdog_wrapper, OAK_WATCHDOG_PATH, SkipAnalytics{}, env);
    // The client's parent (this test) blocks in waitpid, and reaps it at once.
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    const auto records = log_records();
    ASSERT_GE(records.size(), 5u) << read_file(log_path());
    EXPECT_EQ(records[3], source_record(false));
    EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), segv_description())))
        << read_file(log_path());
  }
}

TEST_F(WatchEdges, TerminationSignalWhileWaitingEndsTheWatchWithALogLine) {
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"},
                                     {SIGINT, "SIGINT"},
                                     {SIGHUP, "SIGHUP"},
                                     {SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(log_path());
    auto client = start_client("sleep");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    wait_for_watch(watchdog);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(kill(watchdog.pid(), signal), 0);
    EXPECT_EQ(watchdog.wait(), 0);
    EXPECT_EQ(log_records().back(),
              fmt::format("WARN oak_watchdog] Crash watchdog stopped by {} while watching pid {}",
                          name, client.pid()));
    // The client is left running, unharmed.
    EXPECT_EQ(waitpid(client.pid(), nullptr, WNOHANG), 0);
  }
  EXPECT_FALSE(crash_reports_exist());
}

// A signal that arrives while the crash is handed over (here while the crash event waits for the
// endpoint's answer) lets the handoff finish, attachment and relaunch included, and is honoured
// afterwards.
TEST_F(WatchEdges, TerminationSignalDuringTheHandoffWaitsForItsEnd) {
  endpoint.set_default_response(HttpResponse{.status = 200, .hold = true});
  auto client = start_client("exit:5");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_watch(watchdog);
  ASSERT_FALSE(HasFatalFailure());
  client.write_stdin("go\n");
  client.wait();
  ASSERT_TRUE(endpoint.wait_for_requests(1));
  ASSERT_EQ(kill(watchdog.pid(), SIGTERM), 0);
  ASSERT_EQ(kill(watchdog.pid(), SIGHUP), 0);
  endpoint.release_held();
  EXPECT_EQ(watchdog.wait(), 0);

  const auto records = log_records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[records.size() - 3],
            fmt::format("INFO oak_watchdog] Crash attachment written to {}/crash-reports/{}.json",
                        data, SESSION));
  EXPECT_TRUE(records[records.size() - 2].starts_with("INFO oak_watchdog] Reopening launcher"));
  // One of the two is honoured; the process ends with it.
  EXPECT_EQ(records.back(),
            fmt::format("WARN oak_watchdog] Crash watchdog stopped by SIGHUP after the end of pid "
                        "{} was handled",
                        client.pid()));
  const auto launched = launcher_records_after_wait();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].sigmask, "empty");
  EXPECT_EQ(launched[0].sigpipe, "default");
}

}  // namespace
}  // namespace oak::testing
