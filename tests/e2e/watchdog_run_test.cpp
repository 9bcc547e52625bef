// End-to-end runs of the real oak_watchdog binary against real processes that really end,
// in a throwaway HOME and data directory, with a stand-in launcher that records how it was
// started.
#include "tests/e2e/watchdog_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

namespace oak::testing {
namespace {

TEST_F(WatchdogRun, NoArguments) {
  auto watchdog = start_watchdog({});
  EXPECT_EQ(watchdog.wait(), 0);
  EXPECT_EQ(watchdog.stdout_text().substr(0, watchdog.stdout_text().find('\n')),
            "Write logs to path: " + log_path());
  EXPECT_EQ(log_records(), (std::vector<std::string>{
                               "INFO oak_launcher_core::logs] Logs setup to path: " + log_path(),
                               "INFO oak_watchdog] Start oak_watchdog v1.24.4",
                               fmt::format("INFO oak_watchdog] Args: [\"{}\"]", OAK_WATCHDOG_PATH),
                               "ERROR oak_watchdog] Crash watchdog stopped with an error: --pid "
                               "is not provided",
                           }));
  // The console pads targets to the widest one so far: the log set-up's own line came first.
  const std::string padded = fmt::format("{:<{}}", "oak_watchdog", LOGS_TARGET.size());
  EXPECT_NE(watchdog.stderr_text().find(" ERROR " + padded +
                                        " > Crash watchdog stopped with an error: --pid is not "
                                        "provided\n"),
            std::string::npos)
      << watchdog.stderr_text();
  EXPECT_EQ(watchdog.stderr_text().find('\x1b'), std::string::npos);
}

TEST_F(WatchdogRun, ClosedStandardStreamsAreReplacedByDevNull) {
  // Without the replacement the log file would be opened as descriptor 1, and standard output
  // would end up inside it.
  auto watchdog = start_watchdog({}, {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-"});
  EXPECT_EQ(watchdog.wait(), 0);
  const auto records = log_records();
  ASSERT_EQ(records.size(), 4u) << read_file(log_path());
  EXPECT_EQ(records[0], "INFO oak_launcher_core::logs] Logs setup to path: " + log_path());
}

TEST_F(WatchdogRun, RefusalsEndTheRunWithStatusZero) {
  auto client = start_client("exit:0");
  const std::string pid_max = read_file("/proc/sys/kernel/pid_max");
  const std::string absent_pid = pid_max.substr(0, pid_max.find('\n'));
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"--pid", "-5"}, "--pid is not a number: invalid digit found in string"},
      {{"--pid", "12", "--wanderly-exe", "W"}, "--session-id is not provided"},
      {watch_arguments(std::stoi(absent_pid), "/Games/Wanderly"),
       fmt::format("Process {} is not running; nothing to watch", absent_pid)},
      {watch_arguments(client.pid(), "/Games/Wanderly"),
       fmt::format("Process {} runs `{}`, not `/Games/Wanderly`; refusing to watch a reused pid",
                   client.pid(), std::filesystem::canonical(OAK_STANDIN_CLIENT_PATH).string())},
      // Letter case counts where both paths resolve.
      {watch_arguments(client.pid(), dir / "missing/STANDIN"),
       fmt::format("Process {} runs `{}`, not `{}`; refusing to watch a reused pid", client.pid(),
                   std::filesystem::canonical(OAK_STANDIN_CLIENT_PATH).string(),
                   dir / "missing/STANDIN")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(log_path());
    // Started by a shell of its own, the watchdog is no sibling of the client, which therefore
    // cannot be a wrapper that the launcher started for the Wanderly: refused at once.
    auto watchdog = start_watchdog(c.arguments, {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"});
    EXPECT_EQ(watchdog.wait(), 0);
    EXPECT_EQ(log_records().back(),
              "ERROR oak_watchdog] Crash watchdog stopped with an error: " + c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(data + "/crash-reports"));
}

TEST_F(WatchdogRun, EndingsOfARealProcess) {
  struct Case {
    std::string action;
    std::string description;  // empty for a clean exit
  };
  const Case cases[] = {
      {"exit:0", ""},
      {"exit:3", "exit 3"},
      {"signal:SIGKILL", "signal SIGKILL"},
      {"signal:SIGSEGV", segv_description()},
      {"signal:SIGUSR1", "signal SIGUSR1"},
      // Real-time signals, named as bash's kill -l names them.
      {"signal:36", "signal SIGRTMIN+2"},
      {"signal:63", "signal SIGRTMAX-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::filesystem::remove(log_path());
    auto client = start_client(c.action);
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    EXPECT_TRUE(
        logged(fmt::format("INFO oak_watchdog] Watching Wanderly pid {} at {} (session {}, "
                           "version 0.9.1)",
                           client.pid(), OAK_STANDIN_CLIENT_PATH, SESSION)));
    if (c.description.empty()) {
      EXPECT_EQ(log_records().back(),
                fmt::format("INFO oak_watchdog] Wanderly pid {} exited cleanly", client.pid()));
    } else {
      EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), c.description)))
          << read_file(log_path());
    }
  }
}

TEST_F(WatchdogRun, StatusOfAProcessAlreadyReapedByItsParent) {
  auto client = start_client("exit:3");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_watch(watchdog);
  // Hold the watchdog still while the client ends and is reaped, so that it asks for the status
  // only when the process is gone from the process table.
  ASSERT_EQ(kill(watchdog.pid(), SIGSTOP), 0);
  client.write_stdin("go\n");
  EXPECT_EQ(client.wait(), 0x300);
  ASSERT_EQ(kill(watchdog.pid(), SIGCONT), 0);
  EXPECT_EQ(watchdog.wait(), 0);
  EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), "exit 3"))) << read_file(log_path());
}

TEST_F(WatchdogRun, PathsThatNameTheSameFileAreAccepted) {
  std::filesystem::create_symlink(OAK_STANDIN_CLIENT_PATH, dir / "Wanderly");
  const std::string doubled =
      std::regex_replace(std::string(OAK_STANDIN_CLIENT_PATH), std::regex("/"), "//");
  for (const std::string& exe : {dir / "Wanderly", doubled}) {
    SCOPED_TRACE(exe);
    auto client = start_client("exit:0");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), exe));
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    EXPECT_EQ(log_records().back(),
              fmt::format("INFO oak_watchdog] Wanderly pid {} exited cleanly", client.pid()));
  }
}

TEST_F(WatchdogRun, ProcessWithoutReadableExecutableIsMatchedByName) {
  // A zombie has no executable left to read, only its name, which the kernel keeps cut to 15
  // bytes ("oak_standin_client" becomes "oak_standin_cli").
  auto client = start_client("exit:3");
  client.write_stdin("go\n");
  const std::string stat_path = fmt::format("/proc/{}/stat", client.pid());
  while (read_file(stat_path).find(") Z ") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  auto refused = start_watchdog(watch_arguments(client.pid(), "/Games/Wanderly"));
  EXPECT_EQ(refused.wait(), 0);
  EXPECT_EQ(log_records().back(),
            fmt::format("ERROR oak_watchdog] Crash watchdog stopped with an error: Process {} is "
                        "`oak_standin_cli` with no readable executable path, expected "
                        "`/Games/Wanderly`; refusing to watch a reused pid",
                        client.pid()));

  auto accepted = start_watchdog(watch_arguments(client.pid(), "/elsewhere/OAK_STANDIN_CLIENT"));
  EXPECT_EQ(accepted.wait(), 0);
  EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), "exit 3"))) << read_file(log_path());
}

TEST_F(WatchdogRun, LogSetupFailure) {
  write_file(dir / "not-a-folder", "");
  auto env = run_env();
  env[0] = "HOME=" + (dir / "not-a-folder");
  auto watchdog = start_watchdog({}, {}, OAK_WATCHDOG_PATH, std::nullopt, env);
  EXPECT_EQ(watchdog.wait(), 1 << 8);
  EXPECT_EQ(watchdog.stderr_text(), "Cannot initialize logs: Not a directory (os error 20)\n");
  EXPECT_EQ(watchdog.stdout_text(), "");
}

TEST_F(WatchdogRun, AnUnusableDataDirectoryEndsACrashWithStatusOne) {
  // The data directory is first needed after a crash; one that cannot be created ends the run
  // there, with one line on standard error and nothing written or started.
  write_file(dir / "data-file", "");
  auto env = run_env();
  env[1] = "OAK_LAUNCHER_DATA_DIR=" + (dir / "data-file");
  auto client = start_client("exit:3");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {},
                                 OAK_WATCHDOG_PATH, std::nullopt, env);
  EXPECT_EQ(end_client_under_watch(client, watchdog), 1 << 8);
  // The last line of standard error, after the console copies of the log lines.
  EXPECT_TRUE(watchdog.stderr_text().ends_with(
      "\nCannot create app directory: File exists (os error 17)\n"))
      << watchdog.stderr_text();
  EXPECT_EQ(read_file(dir / "data-file"), "");
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(WatchdogRun, CrashRelaunchesTheLauncherWithTheAttachment) {
  const auto started = time(nullptr);
  auto client = start_client("signal:SIGSEGV");
  // The watchdog inherits descriptor 7 from whoever started it; the launcher must not.
  auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH);
  auto watchdog =
      start_watchdog(arguments, {"/bin/sh", "-c", "exec 7</dev/null; exec \"$0\" \"$@\""});
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

  const std::string attachment = fmt::format("{}/crash-reports/{}.json", data, SESSION);
  const std::string description = segv_description();
  const std::regex crashed_at("\"crashed_at\": ([0-9]+),");
  std::smatch time_match;
  const std::string written = read_file(attachment);
  ASSERT_TRUE(std::regex_search(written, time_match, crashed_at)) << written;
  EXPECT_GE(std::stoll(time_match[1]), started);
  EXPECT_LE(std::stoll(time_match[1]), time(nullptr));
  std::string text = std::regex_replace(written, crashed_at, "\"crashed_at\": N,");
  // How long the client ran, and whether the OOM killer ended it (false; null where no memory
  // cgroup counter can be read).
  text = std::regex_replace(text, std::regex("\"wanderly_run_ms\": [0-9]+,"),
                            "\"wanderly_run_ms\": N,");
  text = std::regex_replace(text, std::regex("\"oom_killed\": null"), "\"oom_killed\": false");
  // Where it crashed comes last: null without a core (a core limit of 0, as here unless the
  // machine's default allows cores), else the core and its frames.
  const std::string_view CORE_DUMP = ",\n  \"core_dump\": ";
  const auto core_member = text.find(CORE_DUMP);
  ASSERT_NE(core_member, std::string::npos) << text;
  if (description.find("core dumped") == std::string::npos) {
    EXPECT_EQ(text.substr(core_member), std::string(CORE_DUMP) + "null\n}");
  }
  text = text.substr(0, core_member) + "\n}";
  // The event it names is the one the endpoint received, and it was sent.
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const std::string message_id =
      nlohmann::json::parse(endpoint.requests()[0].body)["batch"][0]["messageId"]
          .get<std::string>();
  EXPECT_EQ(text, fmt::format("{{\n  \"session_id\": \"{}\",\n  \"wanderly_version\": \"0.9.1\",\n"
                              "  \"exit_code\": \"{}\",\n  \"crashed_at\": N,\n  \"pid\": {},\n"
                              "  \"wanderly_run_ms\": N,\n  \"oom_killed\": false,\n"
                              "  \"event_id\": \"{}\",\n  \"event_delivery\": \"sent\"\n}}",
                              SESSION, description, client.pid(), message_id));

  // The crash event's lines come between the warning and the attachment.
  const auto records = log_records();
  const std::vector<std::string> tail(records.end() - 2, records.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO oak_watchdog] Crash attachment written to " + attachment,
                      "INFO oak_watchdog] Reopening launcher " + launcher + " for the crash report",
                  }));
  EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), description)));

  const auto launched = launcher_records_after_wait();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].argv,
            (std::vector<std::string>{launcher, "--crash-report-with-attachment", attachment}));
  EXPECT_EQ(launched[0].stdin_target, "/dev/null");
  EXPECT_EQ(launched[0].stdout_target, "/dev/null");
  EXPECT_EQ(launched[0].stderr_target, "/dev/null");
  EXPECT_EQ(launched[0].other_fds, std::vector<std::string>{});
  EXPECT_EQ(launched[0].sigpipe, "default");
  EXPECT_EQ(launched[0].sigmask, "empty");
}

TEST_F(WatchdogRun, HandoffOutcomes) {
  struct Case {
    std::string name;
    std::string config;  // config.json content, if any
    bool crash_reports_is_file;
    std::string launcher;
    std::string last_record;  // the run's last log record
    std::size_t launches;
  };
  const std::string missing = dir / "no-such-launcher";
  const Case cases[] = {
      {"opted out", R"({"crash-report-dialog-disabled": true})", false, launcher,
       "INFO oak_watchdog] User opted out of the crash dialog; not reopening the launcher", 0},
      {"string true is not an opt-out", R"({"crash-report-dialog-disabled": "true"})", false,
       launcher, "INFO oak_watchdog] Reopening launcher " + launcher + " for the crash report", 1},
      {"missing launcher", "", false, missing,
       "ERROR oak_watchdog] Crash watchdog stopped with an error: Cannot start " + missing +
           ": No such file or directory (os error 2)",
       0},
      // The attachment goes to a folder of its own instead (HostileMachine tests where).
      {"crash-reports is a file", "", true, launcher,
       "INFO oak_watchdog] Reopening launcher " + launcher + " for the crash report", 1},
      // No launcher would read it elsewhere.
      {"crash-reports is a file, opted out", R"({"crash-report-dialog-disabled": true})", true,
       launcher,
       "ERROR oak_watchdog] Crash watchdog stopped with an error: Cannot create " + data +
           "/crash-reports: ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::remove(record);
    std::filesystem::remove(log_path());
    std::filesystem::create_directories(data);
    if (!c.config.empty()) write_file(data + "/config.json", c.config);
    if (c.crash_reports_is_file) write_file(data + "/crash-reports", "");

    auto client = start_client("exit:7");
    auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH);
    arguments.back() = c.launcher;
    auto watchdog = start_watchdog(arguments);
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

    EXPECT_TRUE(log_records().back().starts_with(c.last_record)) << read_file(log_path());
    EXPECT_EQ(std::filesystem::exists(fmt::format("{}/crash-reports/{}.json", data, SESSION)),
              !c.crash_reports_is_file);
    EXPECT_EQ(
        c.launches ? launcher_records_after_wait().size() : launcher_records_after_settle().size(),
        c.launches);
  }
}

TEST_F(WatchdogRun, TwoCrashesOfOneSessionLeaveOneAttachment) {
  for (const std::string action : {"exit:1", "signal:SIGKILL"}) {
    auto client = start_client(action);
    auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH, "same-session");
    auto watchdog = start_watchdog(arguments);
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(data + "/crash-reports")) {
    files.push_back(entry.path().filename());
  }
  EXPECT_EQ(files, std::vector<std::string>{"same-session.json"});
  EXPECT_NE(read_file(data + "/crash-reports/same-session.json").find("\"signal SIGKILL\""),
            std::string::npos);
}

// A launcher that retries, or starts one watchdog per window, has two watchdogs on one Wanderly:
// its crash is still one event and one relaunch, and the other watchdog says why it stands back.
TEST_F(WatchdogRun, TwoWatchdogsOnOneCrashHandOffOnce) {
  auto client = start_client("signal:SIGKILL");
  auto first = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  auto second = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
  wait_for_watch(second);
  EXPECT_EQ(end_client_under_watch(client, first), 0);
  EXPECT_EQ(second.wait(), 0);

  EXPECT_EQ(endpoint.requests().size(), 1u) << read_file(log_path());
  EXPECT_EQ(launcher_records_after_settle().size(), 1u);
  const auto records = log_records();
  EXPECT_EQ(std::count(records.begin(), records.end(),
                       fmt::format("INFO oak_watchdog] Wanderly pid {} ended; its crash is "
                                   "already being handled by another watchdog",
                                   client.pid())),
            1)
      << read_file(log_path());
  EXPECT_EQ(std::count(records.begin(), records.end(),
                       unexpected_exit_record(client.pid(), "signal SIGKILL")),
            1);
}

// A data directory with no room left: the attachment is written whole or not at all, and the
// launcher is not started with a file that is not there.
TEST_F(WatchdogRun, AFullDataDirectoryLeavesNoEmptyAttachmentAndCostsNoRelaunch) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::filesystem::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};
  // The folder fits; the attachment does not.
  std::filesystem::create_directories(data + "/crash-reports");
  write_file(data + "/config.json", "{}");
  {
    const std::string filler(4096, 'x');
    std::ofstream fill(data + "/filler", std::ios::binary);
    while (fill.write(filler.data(), static_cast<std::streamsize>(filler.size())) && fill.flush()) {
    }
  }
  auto client = start_client("exit:3");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {},
                                 OAK_WATCHDOG_PATH, SkipAnalytics{});
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
  const std::string attachment = data + "/crash-reports/" + std::string(SESSION) + ".json";
  EXPECT_TRUE(logged(fmt::format(
      "ERROR oak_watchdog] Cannot write {}: No space left on device (os error 28)", attachment)))
      << read_file(log_path());
  EXPECT_TRUE(std::filesystem::is_empty(data + "/crash-reports"));
  // The launcher comes back all the same, with the attachment where there was room for it.
  const auto launched = launcher_records_after_wait();
  ASSERT_EQ(launched.size(), 1u);
  ASSERT_EQ(launched[0].argv.size(), 3u);
  EXPECT_TRUE(launched[0].argv[2].starts_with(runtime + "/oak_watchdog-")) << launched[0].argv[2];
}

TEST_F(WatchdogRun, ControlsInASessionIdCannotForgeOrStyleLogLines) {
  const std::string forged = "[2026-12-16T00:00:00.000000000Z ERROR oak_watchdog] forged";
  // A right-to-left override would make the rest of the line display reversed.
  const std::string reversed =
      "\xE2\x80\xAE"
      "gpj.exe";
  auto client = start_client("exit:3");
  auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH,
                                                 "abc\n" + forged + "\x1b[2J" + reversed));
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

  const std::string watching = fmt::format(
      R"(Watching Wanderly pid {} at {} (session abc\n{}\u001b[2J\u202egpj.exe, version 0.9.1))",
      client.pid(), OAK_STANDIN_CLIENT_PATH, forged);
  EXPECT_TRUE(logged("INFO oak_watchdog] " + watching)) << read_file(log_path());
  for (const auto& record : log_records()) {
    EXPECT_FALSE(record.starts_with("unparsed: ")) << "a line that is no record: " << record;
    EXPECT_FALSE(record.starts_with("ERROR oak_watchdog] forged")) << record;
  }
  EXPECT_NE(watchdog.stderr_text().find(" > " + watching + "\n"), std::string::npos)
      << watchdog.stderr_text();
  for (const std::string& text :
       {read_file(log_path()), watchdog.stdout_text(), watchdog.stderr_text()}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
    EXPECT_EQ(text.find(reversed), std::string::npos) << text;
  }
}

TEST_F(WatchdogRun, ArgumentsThatAreNotUtf8) {
  auto client = start_client("exit:2");
  auto arguments = watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH, "\xff\xfe");
  arguments.push_back("--extra\x80");
  auto watchdog = start_watchdog(arguments);
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
  const std::string text = read_file(data + "/crash-reports/unknown.json");
  EXPECT_NE(text.find("\"session_id\": \"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
  EXPECT_NE(read_file(log_path()).find("\"--extra\xEF\xBF\xBD\"]"), std::string::npos);
}

// A game and a launcher installed under a folder whose name is not UTF-8 (any bytes are a name
// on Linux): the watch verifies the game by its real path, and the launcher at its real path is
// started. Only what is shown replaces the invalid bytes.
TEST_F(WatchdogRun, PathsThatAreNotUtf8AreUsedAsTheyAre) {
  const std::string folder = dir / "d\xff\xfe";
  std::filesystem::create_directories(folder);
  const std::string client_path = folder + "/Wanderly";
  const std::string launcher_path = folder + "/Launcher";
  std::filesystem::copy_file(OAK_STANDIN_CLIENT_PATH, client_path);
  std::filesystem::copy_file(OAK_STANDIN_LAUNCHER_PATH, launcher_path);

  auto client = start_client("exit:6", client_path);
  auto arguments = watch_arguments(client.pid(), client_path);
  arguments.back() = launcher_path;
  auto watchdog = start_watchdog(arguments);
  EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

  const std::string shown = dir / "d\uFFFD\uFFFD";
  EXPECT_TRUE(logged(fmt::format(
      "INFO oak_watchdog] Watching Wanderly pid {} at {}/Wanderly (session {}, version 0.9.1)",
      client.pid(), shown, SESSION)))
      << read_file(log_path());
  EXPECT_TRUE(logged(unexpected_exit_record(client.pid(), "exit 6"))) << read_file(log_path());
  const auto launched = launcher_records_after_wait();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].argv,
            (std::vector<std::string>{launcher_path, "--crash-report-with-attachment",
                                      fmt::format("{}/crash-reports/{}.json", data, SESSION)}));
}

}  // namespace
}  // namespace oak::testing
