// The crash event report runs as a program of its own, which the watchdog opened at its start.
// Whatever becomes of that program (it crashes, hangs, is killed, is replaced or deleted by an
// upgrade while the watchdog waits), the player gets the attachment and the relaunch, and one
// ERROR line says what became of the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "base/fd.h"
#include "tests/e2e/watchdog_run.h"
#include "tests/support/memory_cgroup.h"

namespace oak::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view REPORT_RELATIVE = "libexec/oak_watchdog/oak_crash_event_report";

// The report program that the watchdog `watchdog` has started, if any.
pid_t report_child(pid_t watchdog) {
  std::istringstream children(
      read_file(fmt::format("/proc/{}/task/{}/children", watchdog, watchdog)));
  pid_t child = -1;
  children >> child;
  return child;
}

class ReportProgram : public WatchdogRun {
 protected:
  std::string attachment() const { return fmt::format("{}/crash-reports/{}.json", data, SESSION); }

  // A copy of the built bundle (the program and its report) under `prefix`.
  static std::string copy_bundle(const std::string& prefix) {
    const fs::path built = fs::path(OAK_WATCHDOG_PATH).parent_path().parent_path();
    fs::create_directories(prefix + "/bin");
    fs::create_directories(fs::path(prefix) /
                           REPORT_RELATIVE.substr(0, REPORT_RELATIVE.rfind('/')));
    fs::copy_file(OAK_WATCHDOG_PATH, prefix + "/bin/oak_watchdog");
    fs::copy_file(built / REPORT_RELATIVE, fs::path(prefix) / REPORT_RELATIVE);
    return prefix + "/bin/oak_watchdog";
  }

  // One crash (exit status 3) under `program`; `while_waiting` runs once the watch is on.
  // Returns the watchdog's exit status.
  int crash(const std::string& program, const std::function<void()>& while_waiting = {}) {
    auto client = start_client("exit:3");
    // A sanitizer build's report would catch the signals sent to it and exit instead; the
    // product's reports die of them. Other builds ignore the variable.
    auto env = run_env();
    env.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:handle_segv=0:handle_sigbus=0");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {},
                                   program, std::nullopt, env);
    watchdog_pid = watchdog.pid();
    wait_for_watch(watchdog);
    if (while_waiting) while_waiting();
    return end_client_under_watch(client, watchdog);
  }

  // No data directory, log or launcher record left by an earlier case.
  void start_afresh() const {
    fs::remove_all(data);
    fs::remove(log_path());
    fs::remove(record);
  }

  // The records from the crash line on, with what the handoff must show after the report: the
  // attachment, then the relaunch.
  void expect_recovery(const std::optional<std::string>& error_prefix) {
    EXPECT_TRUE(fs::exists(attachment()));
    EXPECT_EQ(launcher_records_after_wait().size(), 1u);
    const auto records = log_records();
    const auto find = [&](std::string_view prefix) {
      return std::find_if(records.begin(), records.end(),
                          [&](const std::string& r) { return r.starts_with(prefix); });
    };
    const auto written = find("INFO oak_watchdog] Crash attachment written to ");
    const auto reopened = find("INFO oak_watchdog] Reopening launcher ");
    ASSERT_NE(written, records.end()) << read_file(log_path());
    EXPECT_LT(written, reopened);
    std::vector<std::string> errors;
    for (const auto& r : records) {
      if (r.starts_with("ERROR oak_watchdog]")) errors.push_back(r);
    }
    if (!error_prefix) {
      EXPECT_TRUE(errors.empty()) << read_file(log_path());
      return;
    }
    ASSERT_EQ(errors.size(), 1u) << read_file(log_path());
    EXPECT_TRUE(errors[0].starts_with("ERROR oak_watchdog] " + *error_prefix)) << errors[0];
    // The handoff's own lines follow the report's.
    EXPECT_LT(find(errors[0]), written);
    // A report that did not tell leaves the event's fate unknown, in the log and the attachment.
    const auto untold = find("WARN oak_watchdog] Crash event ");
    ASSERT_NE(untold, records.end()) << read_file(log_path());
    EXPECT_TRUE(untold->ends_with(
        ": the report ended without telling what became of it; it may not have been sent"))
        << *untold;
    EXPECT_LT(find(errors[0]), untold);
    EXPECT_LT(untold, written);
    EXPECT_NE(read_file(attachment()).find("\"event_delivery\": \"unknown\""), std::string::npos)
        << read_file(attachment());
  }

  // The report program of the build, started directly with a request on its standard input
  // whose deadline is `deadline_ms` on the monotonic clock; nothing is open on its descriptor 3.
  Subprocess start_report(std::int64_t deadline_ms) {
    const std::string report =
        (fs::path(OAK_WATCHDOG_PATH).parent_path().parent_path() / REPORT_RELATIVE).string();
    WatchdogCommand command = watchdog_command(WatchdogStart{
        .program = report, .arguments = {}, .analytics = local_endpoint(), .set_env = run_env()});
    SpawnOptions options = this->options();
    options.pipe_stdin = true;
    options.set_env = command.set_env;
    options.unset_env = command.unset_env;
    auto program = Subprocess::start(command.argv, options);
    program.write_stdin(
        fmt::format(R"({{"version": 4, "arguments": ["oak_watchdog"], "session_id": "s", )"
                    R"("wanderly_version": "0.9.1", "exit_description": "exit 3", )"
                    R"("dialog_suppressed": false, "oom_killed": null, "log_fd": 3, )"
                    R"("deadline_monotonic_ms": {}, "event_id": null, "result_fd": 4}})",
                    deadline_ms));
    program.close_stdin();
    return program;
  }

  static bool ended(const Subprocess& process) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
               0 ||
           info.si_pid != 0;
  }

  std::atomic<pid_t> watchdog_pid{-1};
};

// The report is ended from outside while the endpoint holds its request.
TEST_F(ReportProgram, TheRecoveryGoesOnWhateverEndsTheReport) {
  struct Case {
    const char* name;
    int signal;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"a fault", SIGSEGV, "Crash event report ended by SIGSEGV"},
      {"killed, as by the OOM killer", SIGKILL,
       "Crash event report ended by SIGKILL; the event may not have been sent"},
      {"stopped: the deadline", SIGSTOP,
       "Crash event report did not finish within 5.5 s and was stopped; the event may not have "
       "been sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    endpoint.set_handler([&](const HttpRequest&) {
      const pid_t report = report_child(watchdog_pid.load());
      EXPECT_GT(report, 0);
      if (report > 0) ::kill(report, c.signal);
      HttpResponse response;
      response.hold = true;
      return response;
    });
    EXPECT_EQ(crash(OAK_WATCHDOG_PATH), 0);
    endpoint.release_held();
    expect_recovery(c.error_prefix);
  }
}

// An upgrade while the watchdog waits: the report that came with the waiting program runs and
// delivers the event, whatever now lies at its path.
TEST_F(ReportProgram, TheReportOpenedAtStartRunsAfterAnUpgradeOrADeletion) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"another program renamed over it",
       [&](const std::string& report) {
         const std::string replacement = dir / "replacement";
         write_file(replacement, "#!/bin/sh\nexit 9\n");
         fs::permissions(replacement, fs::perms::owner_all);
         fs::rename(replacement, report);
       }},
      {"deleted", [](const std::string& report) { fs::remove(report); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const std::string prefix = dir / fmt::format("bundle{}", round++);
    const std::string program = copy_bundle(prefix);
    const std::string report = prefix + "/" + std::string(REPORT_RELATIVE);
    const std::size_t before = endpoint.requests().size();
    EXPECT_EQ(crash(program, [&] { c.change(report); }), 0);
    EXPECT_EQ(endpoint.requests().size() - before, 1u) << read_file(log_path());
    expect_recovery(std::nullopt);
  }
}

// The watchdog in a memory cgroup with little room left when the report starts: the report is
// what runs out, never the watchdog, and the player still gets the relaunch.
TEST_F(ReportProgram, AReportThatRunsOutOfMemoryEndsAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs more memory than the cgroup leaves";
#endif
  auto cgroup = MemoryCgroup::create(2ull << 20);
  if (!cgroup) GTEST_SKIP() << cgroup.error();
  EXPECT_EQ(crash(OAK_WATCHDOG_PATH, [&] { ASSERT_TRUE(cgroup->add(watchdog_pid.load())); }), 0);
  EXPECT_TRUE(endpoint.requests().empty());
  expect_recovery("Crash event report ended by SIGKILL; the event may not have been sent");
}

// A libcurl that cannot set up ends the report, never the watchdog.
TEST_F(ReportProgram, ALibcurlThatCannotSetUpEndsOnlyTheReport) {
  auto client = start_client("exit:3");
  auto env = run_env();
  env.push_back(std::string("LD_PRELOAD=") + OAK_CURL_SETUP_FAILURE_PRELOAD_PATH);
  // A sanitizer build would refuse a preloaded library ahead of its runtime; others ignore it.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {},
                                 OAK_WATCHDOG_PATH, std::nullopt, env);
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
  EXPECT_NE(watchdog.stderr_text().find("\nCannot build the HTTP client: cannot build the HTTP "
                                        "client: curl_multi_init failed\n"),
            std::string::npos)
      << watchdog.stderr_text();
  EXPECT_TRUE(endpoint.requests().empty());
  expect_recovery("Crash event report ended with status 1; the event may not have been sent");
}

// A log cleaner, or the player, deletes the log folder while the Wanderly runs. The watchdog
// still holds output.log open; the report writes there too, through the watchdog's descriptor,
// and the event is sent.
TEST_F(ReportProgram, ADeletedLogFolderLosesNeitherTheEventNorTheReportsLines) {
  const std::string folder = home + "/Library/Logs/OakhollowLauncherLight";
  UniqueFd deleted_log;
  EXPECT_EQ(crash(OAK_WATCHDOG_PATH,
                  [&] {
                    // The watchdog's own log description, held to read what reaches the file
                    // once its name is gone.
                    const std::string fds = fmt::format("/proc/{}/fd", watchdog_pid.load());
                    for (const auto& entry : fs::directory_iterator(fds)) {
                      std::error_code error;
                      if (fs::read_symlink(entry.path(), error) == log_path()) {
                        deleted_log = UniqueFd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
                      }
                    }
                    ASSERT_TRUE(deleted_log.valid());
                    fs::remove_all(folder);
                  }),
            0);
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(folder));
  std::string text;
  char chunk[4096];
  for (ssize_t count; (count = ::read(deleted_log.get(), chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(count));
  }
  // The report's lines stand between the watchdog's, in the one file.
  for (const char* line :
       {"WARN oak_watchdog] Wanderly pid ",
        "INFO oak_launcher_core::analytics] TRACKING_WRITE_KEY is set successfully",
        "INFO oak_watchdog] Crash attachment written to "}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  EXPECT_LT(text.find("TRACKING_WRITE_KEY is set successfully"),
            text.find("Crash attachment written to"));
  EXPECT_TRUE(fs::exists(attachment()));
  EXPECT_EQ(launcher_records_after_wait().size(), 1u);
}

// The report started with no usable log on the descriptor that the request names (here none is
// open there at all): it says so on the console and still sends the event.
TEST_F(ReportProgram, ALogThatCannotBeWrittenNeverStopsTheEvent) {
  auto program = start_report(std::chrono::time_point_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5))
                                  .time_since_epoch()
                                  .count());
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_NE(program.stderr_text().find(
                " WARN  oak_watchdog > Cannot write to the log on descriptor 3; the crash event "
                "report logs to the console only: Bad file descriptor (os error 9)\n"),
            std::string::npos)
      << program.stderr_text();
  EXPECT_NE(program.stdout_text().find("TRACKING_WRITE_KEY is set successfully"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(log_path()));
}

// The report on this kernel and on Linux 5.3 to 5.10, played by the old-kernel preload, which the
// report inherits with the environment: no close_range, no waitid on a pidfd, no faccessat2
// behind faccessat's flags. The report starts, is waited for and sends the event, and the crash
// is handed off. A descriptor that the launcher left open to the watchdog never reaches the
// report.
TEST_F(ReportProgram, TheReportRunsOnEveryKernelOfTheWatch) {
  const std::string leaked = dir / "leaked-to-the-watchdog";
  write_file(leaked, "");
  for (const bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "Linux 5.3" : "this kernel");
    start_afresh();
    const std::size_t before = endpoint.requests().size();
    std::atomic<bool> report_preloaded = false;
    std::atomic<bool> report_has_leaked = false;
    endpoint.set_handler([&](const HttpRequest&) {
      const pid_t report = report_child(watchdog_pid.load());
      report_preloaded =
          read_file(fmt::format("/proc/{}/maps", report))
              .find(fs::path(OAK_OLD_KERNEL_PRELOAD_PATH).filename()) != std::string::npos;
      std::error_code error;
      for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", report), error)) {
        if (fs::read_symlink(fd.path(), error) == leaked) report_has_leaked = true;
      }
      return HttpResponse{};
    });
    auto client = start_client("exit:3");
    auto env = run_env();
    if (old_kernel) env.push_back(std::string("LD_PRELOAD=") + OAK_OLD_KERNEL_PRELOAD_PATH);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH),
                                   {"/bin/sh", "-c", "exec \"$0\" \"$@\" 7>>" + leaked},
                                   OAK_WATCHDOG_PATH, std::nullopt, env);
    watchdog_pid = watchdog.pid();
    wait_for_watch(watchdog);
    ASSERT_FALSE(HasFatalFailure());
    client.write_stdin("go\n");
    // Such a kernel keeps the status only in the zombie: the client is reaped once the watchdog
    // has read it, as a launcher that reaps late does.
    while (!logged(unexpected_exit_record(client.pid(), "exit 3")) && !ended(watchdog)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.wait();
    EXPECT_EQ(watchdog.wait(), 0);
    EXPECT_EQ(endpoint.requests().size() - before, 1u) << read_file(log_path());
    EXPECT_EQ(report_preloaded, old_kernel);
    EXPECT_FALSE(report_has_leaked);
    expect_recovery(std::nullopt);
  }
}

// A report that SIGKILL does not end in time, as one in uninterruptible sleep on a stalled disk:
// played by a preload that turns the watchdog's SIGKILL into SIGSTOP. Whether the report stalls
// in its delivery or before its exec, the watchdog leaves it behind after a short grace, says so,
// and writes the attachment and starts the launcher.
TEST_F(ReportProgram, AReportThatCannotBeStoppedIsLeftBehind) {
  struct Case {
    const char* name;
    bool before_exec;
  };
  const Case cases[] = {{"stopped while it delivers", false}, {"stalled before its exec", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    endpoint.set_handler([&](const HttpRequest&) {
      if (const pid_t report = report_child(watchdog_pid.load()); report > 0) {
        ::kill(report, SIGSTOP);
      }
      HttpResponse response;
      response.hold = true;
      return response;
    });
    auto client = start_client("exit:3");
    auto env = run_env();
    env.push_back(std::string("LD_PRELOAD=") + OAK_STALLED_KILL_PRELOAD_PATH);
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    if (c.before_exec) env.push_back("OAK_STALL_BEFORE_EXEC=1");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {},
                                   OAK_WATCHDOG_PATH, std::nullopt, env);
    watchdog_pid = watchdog.pid();
    wait_for_watch(watchdog);
    ASSERT_FALSE(HasFatalFailure());
    client.write_stdin("go\n");
    client.wait();
    // The watchdog's first child after the crash is the report.
    pid_t report = -1;
    while ((report = report_child(watchdog.pid())) <= 0 && !ended(watchdog)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(watchdog.wait(), 0);
    ASSERT_GT(report, 0);
    // Still there, stopped and unreaped, when the watchdog has ended.
    const std::string stat = read_file(fmt::format("/proc/{}/stat", report));
    EXPECT_NE(stat.find(") T "), std::string::npos) << stat;
    ::kill(report, SIGKILL);
    endpoint.release_held();
    expect_recovery(
        "Crash event report did not finish within 5.5 s and could not be stopped in time; it is "
        "left behind and the event may not have been sent");
  }
}

// The report given a deadline ends by itself before it, whatever the endpoint does: its delivery
// wait ends early enough, and the event stays queued for a later run.
TEST_F(ReportProgram, TheReportEndsBeforeItsDeadline) {
  endpoint.set_handler([](const HttpRequest&) {
    HttpResponse response;
    response.hold = true;
    return response;
  });
  const auto deadline = std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() + std::chrono::seconds(3));
  auto program = start_report(deadline.time_since_epoch().count());
  while (!ended(program) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What the watchdog does at the deadline; a report that ended by itself is not touched.
  if (!ended(program)) ::kill(program.pid(), SIGKILL);
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
  EXPECT_EQ(endpoint.requests().size(), 1u);
  endpoint.release_held();
}

// A bundle without its report: said at start, and the crash is still handed off.
TEST_F(ReportProgram, WithoutTheReportTheHandoffStillHappens) {
  const std::string prefix = dir / "bundle";
  const std::string program = copy_bundle(prefix);
  const std::string report = prefix + "/" + std::string(REPORT_RELATIVE);
  fs::remove(report);
  EXPECT_EQ(crash(program), 0);
  EXPECT_TRUE(logged(fmt::format(
      "WARN oak_watchdog] Cannot open the crash event report {}; crashes will be handed off "
      "without it: No such file or directory (os error 2)",
      report)))
      << read_file(log_path());
  EXPECT_TRUE(endpoint.requests().empty());
  expect_recovery(fmt::format(
      "Crash event report {} was not available at start, event dropped: No such file or "
      "directory (os error 2)",
      report));
}

}  // namespace
}  // namespace oak::testing
