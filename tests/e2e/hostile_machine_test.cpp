// End-to-end runs of the real oak_watchdog binary on a machine whose programs have shaped the
// launcher's folders against it: links in the crash reports folder, FIFOs, devices and huge
// files where the watchdog reads, and session ids as long as a file name allows. Whatever stands
// there, no file outside the data directory is touched, the crash reports folder gains nothing
// but the attachment, no run hangs, and the launcher comes back wherever the attachment can be
// written.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "platform/process_claim.h"
#include "platform/process_context.h"
#include "tests/e2e/watchdog_run.h"

namespace oak::testing {
namespace {

namespace fs = std::filesystem;

// The permission bits of `path` itself (a link is not followed).
mode_t own_mode(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

mode_t current_umask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

class HostileMachine : public WatchdogRun {
 protected:
  std::string outside = dir / "outside";
  std::string reports = data + "/crash-reports";

  void SetUp() override {
    WatchdogRun::SetUp();
    fs::create_directories(outside);
  }

  // Clears what an earlier row left, keeping the log folder unless `keep_log` is false.
  void fresh_row() {
    fs::remove_all(data);
    fs::remove_all(outside);
    fs::remove(record);
    fs::remove_all(home + "/Library");
    fs::create_directories(reports);
    fs::create_directories(outside);
  }

  std::set<std::string> names_in(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  }

  // Reaps `watchdog` once it has ended; one that is still running after a minute has hung, and
  // is killed so that the test goes on.
  static int wait_without_hang(Subprocess& watchdog) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string stat = fmt::format("/proc/{}/stat", watchdog.pid());
    while (read_file(stat).find(") Z ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the watchdog hung";
        kill(watchdog.pid(), SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return watchdog.wait();
  }

  // Lets `client` end once `watchdog` watches it, and returns the watchdog's exit status.
  static int end_under_watch(Subprocess& client, Subprocess& watchdog) {
    while (watchdog.stdout_so_far().find("Watching Wanderly pid") == std::string::npos) {
      siginfo_t ended{};
      if (waitid(P_PID, watchdog.pid(), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          ended.si_pid != 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.write_stdin("go\n");
    client.wait();
    return wait_without_hang(watchdog);
  }

  // One crash of a stand-in client under a watchdog with `session`; returns the exit status.
  int crash(std::string_view session = SESSION) {
    auto client = start_client("exit:3");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH, session));
    return end_under_watch(client, watchdog);
  }

  std::string attachment_path(std::string_view file = SESSION) const {
    return fmt::format("{}/{}.json", reports, file);
  }

  // The crash was handed off whole: one event, the attachment a regular file of its own holding
  // the session, and the launcher started with its path.
  void expect_handed_off(std::size_t requests_before, std::string_view session = SESSION,
                         std::string_view file = SESSION) {
    EXPECT_EQ(endpoint.requests().size() - requests_before, 1u) << read_file(log_path());
    const std::string attachment = attachment_path(file);
    EXPECT_TRUE(S_ISREG(own_mode(attachment))) << read_file(log_path());
    EXPECT_EQ((own_mode(attachment) & 07777), 0666 & ~current_umask());
    if (S_ISREG(own_mode(attachment))) {
      EXPECT_EQ(nlohmann::json::parse(read_file(attachment)).at("session_id"), session);
    }
    const auto launched = launcher_records_after_wait();
    EXPECT_EQ(launched.size(), 1u) << read_file(log_path());
    if (!launched.empty()) {
      EXPECT_EQ(launched[0].argv,
                (std::vector<std::string>{launcher, "--crash-report-with-attachment", attachment}));
    }
  }
};

// Links and leftovers planted in the crash reports folder before the crash.
TEST_F(HostileMachine, LinksInTheCrashReportsFolder) {
  struct Case {
    std::string name;
    std::string planted;  // name in crash-reports
    std::string target;   // absolute target of the link, or empty for a regular file
    std::string content;  // of the planted file or of the link's target (none when empty)
    mode_t target_mode;
  };
  const std::string victim = outside + "/victim";
  const std::string missing = outside + "/not-there";
  const std::string claim = fmt::format(".{}.json.lock", SESSION);
  const std::string attachment = fmt::format("{}.json", SESSION);
  const std::vector<Case> cases = {
      {"the old claim's name links to a file elsewhere", claim, victim, "keep", 0644},
      {"the old claim's name is a dangling link", claim, missing, "", 0},
      // Left by a crash before, naming a pid that is now the new client's (a reused pid).
      {"a leftover claim naming the new crash", claim, "", "pid {}\n", 0644},
      {"the attachment links to a file of mode 000", attachment, victim, "keep", 0},
      {"the attachment is a dangling link", attachment, missing, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_row();
    auto client = start_client("exit:3");
    const std::string content = fmt::format(fmt::runtime(c.content), client.pid());
    const std::string planted = reports + "/" + c.planted;
    if (c.target.empty()) {
      write_file(planted, content);
    } else {
      if (!content.empty()) {
        write_file(c.target, content);
        chmod(c.target.c_str(), c.target_mode);
      }
      fs::create_symlink(c.target, planted);
    }
    const auto names_before = names_in(reports);
    const auto outside_before = names_in(outside);
    const std::size_t requests = endpoint.requests().size();

    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    EXPECT_EQ(end_under_watch(client, watchdog), 0);

    expect_handed_off(requests);
    // Nothing outside the data directory changed or came to be.
    EXPECT_EQ(names_in(outside), outside_before);
    if (!c.target.empty() && !content.empty()) {
      chmod(c.target.c_str(), 0644);
      EXPECT_EQ(read_file(c.target), content);
      EXPECT_EQ(own_mode(c.target) & 07777, 0644u);
    }
    // The crash reports folder gained the attachment and nothing else.
    auto names_expected = names_before;
    names_expected.insert(attachment);
    EXPECT_EQ(names_in(reports), names_expected);
  }
}

// The claim on a crash is a name that any local process can take first. A holder running as the
// same user is a watchdog that hands the crash off; anyone else's proves nothing.
TEST_F(HostileMachine, ClaimTakenFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "a holder of another user needs root";
  struct Case {
    std::string name;
    uid_t holder;
    bool handed_off;
  };
  const Case cases[] = {
      {"by a process of the same user", geteuid(), false},
      {"by a process of another user", 65534, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_row();
    auto client = start_client("exit:3");
    const UniqueFd proc(
        ::open(fmt::format("/proc/{}", client.pid()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = platform::process_claim_name(platform::boot_id().value_or(""),
                                                          static_cast<std::uint32_t>(client.pid()),
                                                          platform::process_start_time(proc.get()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    // Only system calls in the child: the test process has threads.
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (setresuid(c.holder, c.holder, c.holder) != 0 ||
          bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
          listen(fd, 8) != 0 || write(ready[1], "r", 1) != 1) {
        _exit(1);
      }
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    const std::size_t requests = endpoint.requests().size();
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    EXPECT_EQ(end_under_watch(client, watchdog), 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    if (c.handed_off) {
      expect_handed_off(requests);
      EXPECT_TRUE(logged(fmt::format(
          "WARN oak_watchdog] The claim on the crash of Wanderly pid {} is held by pid {} of user "
          "{}, not a watchdog of this user; handling the crash anyway",
          client.pid(), holder, c.holder)))
          << read_file(log_path());
    } else {
      EXPECT_TRUE(
          logged(fmt::format("INFO oak_watchdog] Wanderly pid {} ended; its crash is "
                             "already being handled by another watchdog",
                             client.pid())))
          << read_file(log_path());
      EXPECT_EQ(endpoint.requests().size(), requests);
      EXPECT_TRUE(launcher_records_after_settle().empty());
    }
    EXPECT_TRUE(names_in(reports).size() == (c.handed_off ? 1u : 0u));
  }
}

// Reads of the launcher's files are bounded: a FIFO or a device never holds the watchdog, and
// a huge config.json is refused, not read.
TEST_F(HostileMachine, BoundedReads) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string config_error;  // the cause after "Failed to read config.json: "
  };
  const std::string config = data + "/config.json";
  const std::vector<Case> cases = {
      {"config.json is a FIFO", [&] { EXPECT_EQ(mkfifo(config.c_str(), 0644), 0); },
       "not a regular file"},
      {"config.json links to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); },
       "not a regular file"},
      {"config.json is 2 MiB",
       [&] { write_file(config, "{\"cmd-arguments\": \"" + std::string(2 << 20, 'a') + "\"}"); },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_row();
    c.plant();
    const std::size_t requests = endpoint.requests().size();
    EXPECT_EQ(crash(), 0);
    expect_handed_off(requests);
    EXPECT_TRUE(logged(
        "ERROR oak_launcher_core::config] Cannot read config, crash report dialog stays enabled: "
        "Failed to read config.json: " +
        c.config_error))
        << read_file(log_path());
  }

  // The log: a path that is not a regular file cannot be set up, and the start says so at once;
  // a folder in the system's own words.
  const std::string logs = home + "/Library/Logs/OakhollowLauncherLight";
  const std::string not_regular = "not a regular file";
  const std::vector<std::tuple<std::string, std::function<void()>, std::string>> logs_cases = {
      {"output.log is a FIFO", [&] { EXPECT_EQ(mkfifo((logs + "/output.log").c_str(), 0644), 0); },
       not_regular},
      {"output.log links to a file elsewhere",
       [&] {
         write_file(outside + "/victim", "keep");
         fs::create_symlink(outside + "/victim", logs + "/output.log");
       },
       not_regular},
      {"output.log is a dangling link",
       [&] { fs::create_symlink(outside + "/not-there", logs + "/output.log"); }, not_regular},
      {"output.log is a folder", [&] { fs::create_directories(logs + "/output.log"); },
       "Is a directory (os error 21)"},
  };
  for (const auto& [name, plant, cause] : logs_cases) {
    SCOPED_TRACE(name);
    fresh_row();
    fs::create_directories(logs);
    plant();
    const auto outside_before = names_in(outside);
    auto client = start_client("exit:3");
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH));
    EXPECT_EQ(wait_without_hang(watchdog), 1 << 8);
    EXPECT_EQ(watchdog.stderr_text(), "Cannot initialize logs: " + cause + "\n");
    EXPECT_EQ(names_in(outside), outside_before);
    if (fs::exists(outside + "/victim")) {
      EXPECT_EQ(read_file(outside + "/victim"), "keep");
    }
  }
}

// The attachment's name may be as long as a file name can be; a temporary name on the way never
// stands in the way. Beyond that, the attachment cannot be written anywhere, and the launcher is
// started without it.
TEST_F(HostileMachine, LongSessionIds) {
  // 250 characters and ".json" fill a file name to its limit of 255 bytes.
  for (const std::size_t length : {240u, 250u}) {
    SCOPED_TRACE(length);
    fresh_row();
    const std::string session(length, 'a');
    const std::size_t requests = endpoint.requests().size();
    EXPECT_EQ(crash(session), 0);
    expect_handed_off(requests, session, session);
    EXPECT_EQ(names_in(reports), std::set<std::string>{session + ".json"});
  }

  fresh_row();
  const std::string session(251, 'a');
  EXPECT_EQ(crash(session), 0);
  EXPECT_TRUE(
      logged(fmt::format("ERROR oak_watchdog] Cannot write {}: File name too long (os error 36)",
                         attachment_path(session))))
      << read_file(log_path());
  EXPECT_TRUE(names_in(reports).empty());
  // The folders made for it on the way are gone again.
  EXPECT_TRUE(names_in(runtime).empty());
  const auto launched = launcher_records_after_wait();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].argv, std::vector<std::string>{launcher});
}

}  // namespace
}  // namespace oak::testing

namespace oak::testing {
namespace {

// The processor time that process `pid` has used so far, in clock ticks (user and system).
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (stat.rfind(')') == std::string::npos) return -1;
  // After the name, which may hold anything, the fields from the third on; utime and stime are
  // the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stol(field);
  }
  return ticks;
}

// Whether `ancestor` is among the first few parents of `pid`.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 4 && pid > 1; ++depth) {
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (stat.rfind(')') == std::string::npos) return false;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    fields >> state >> pid;
    if (pid == ancestor) return true;
  }
  return false;
}

// A throwaway pids cgroup (v1, or v2 where it holds the pids controller), so that a test can
// have the kernel refuse new processes for a moment. Root only.
class PidsCgroup {
 public:
  static std::expected<PidsCgroup, std::string> create() {
    if (geteuid() != 0) return std::unexpected("making a cgroup needs root");
    std::string parent;
    if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      parent = "/sys/fs/cgroup/pids";
    } else if (read_file("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
      parent = "/sys/fs/cgroup";
    } else {
      return std::unexpected("no pids cgroup controller is mounted");
    }
    PidsCgroup cgroup(fmt::format("{}/oak-test-pids-{}", parent, getpid()));
    if (mkdir(cgroup.folder_.c_str(), 0755) != 0) {
      std::string reason = fmt::format("cannot make {}: {}", cgroup.folder_, strerror(errno));
      cgroup.folder_.clear();
      return std::unexpected(reason);
    }
    if (!fs::exists(cgroup.folder_ + "/pids.max")) {
      return std::unexpected("no pids.max in " + cgroup.folder_);
    }
    return cgroup;
  }
  PidsCgroup(PidsCgroup&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  PidsCgroup(const PidsCgroup&) = delete;
  ~PidsCgroup() {
    if (folder_.empty()) return;
    set("pids.max", "max");
    // Its processes (the watchdog and the launcher it started) have ended by now, or end soon.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rmdir(folder_.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool set(const std::string& file, const std::string& value) const {
    const UniqueFd control(::open((folder_ + "/" + file).c_str(), O_WRONLY | O_CLOEXEC));
    return control.valid() &&
           ::write(control.get(), value.data(), value.size()) == static_cast<ssize_t>(value.size());
  }
  // No new process or thread from now on: the limit is what the cgroup holds.
  bool hold() const {
    std::string current = read_file(folder_ + "/pids.current");
    while (!current.empty() && current.back() == '\n') current.pop_back();
    return set("pids.max", current);
  }

 private:
  explicit PidsCgroup(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// What a player's machine does to the watchdog: limits, read-only and shaped folders, system
// call filters, sandboxes. Whatever it refuses, the watchdog waits without using the processor,
// the crash is handled as far as the machine lets it, and the launcher comes back, with the
// crash form wherever an attachment can be written.
TEST_F(HostileMachine, WhateverTheMachineRefusesTheLauncherComesBack) {
  const std::string logs = home + "/Library/Logs/OakhollowLauncherLight";
  const std::string client_folder = fs::path(OAK_STANDIN_CLIENT_PATH).parent_path();
  const std::string sandboxed_client =
      "/tmp/app/" + fs::path(OAK_STANDIN_CLIENT_PATH).filename().string();
  enum class Attachment { InData, Fallback, None };
  struct Case {
    std::string name;
    std::vector<std::string> wrapper{};
    std::vector<std::string> env{};  // besides the run's own
    std::function<void()> prepare{};
    Attachment attachment = Attachment::InData;
    // Records the log must hold ({} is the crash reports folder); none where it cannot be
    // written.
    std::vector<std::string> logged{};
    // Text the watchdog's standard error must hold.
    std::string on_stderr{};
    bool sandboxed = false;      // the client runs in bwrap, seen by the host under another path
    bool process_limit = false;  // no new process from the crash until 0.5 s after it
  };
  const std::string unshare_ro = fmt::format(
      "mount --bind '{0}' '{0}' && mount -o remount,bind,ro '{0}' && exec \"$0\" \"$@\"", data);
  const std::vector<Case> cases = {
      {.name = "a file-size limit below the log's size",
       .wrapper = {"/usr/bin/prlimit", "--fsize=4096"},
       .prepare = [&] { write_file(logs + "/output.log", std::string(8192, '.')); },
       .on_stderr = "\n\tlogging error: File too large (os error 27)\n\tfurther lines that the log "
                    "file cannot take are dropped without a report\n"},
      {.name = "a read-only data directory",
       .wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   unshare_ro},
       .attachment = Attachment::Fallback,
       .logged = {fmt::format("ERROR oak_watchdog] Cannot write {}/{}.json: Read-only file system "
                              "(os error 30)",
                              reports, SESSION)}},
      {.name = "crash-reports is a file",
       .prepare =
           [&] {
             fs::remove(reports);
             write_file(reports, "");
           },
       .attachment = Attachment::Fallback,
       .logged = {fmt::format("ERROR oak_watchdog] Cannot create {}: File exists (os error 17)",
                              reports)}},
      {.name = "crash-reports is a file, and no other folder takes the attachment",
       .env = {"XDG_RUNTIME_DIR=" + (dir / "missing"), "TMPDIR=" + (dir / "file")},
       .prepare =
           [&] {
             fs::remove(reports);
             write_file(reports, "");
             write_file(dir / "file", "");
           },
       .attachment = Attachment::None,
       .logged = {fmt::format("ERROR oak_watchdog] The crash report form cannot be offered, the "
                              "launcher is reopened without it: No folder takes the crash "
                              "attachment: Cannot create a folder in {}: No such file or "
                              "directory (os error 2): Cannot create a folder in {}: Not a "
                              "directory (os error 20)",
                              dir / "missing", dir / "file"),
                  "INFO oak_watchdog] Reopening launcher " + launcher + " without a crash report"}},
      {.name = "a momentary process limit", .process_limit = true},
      {.name = "clone3 refused by a system call filter", .wrapper = {OAK_CLONE3_REFUSED_PATH}},
      {.name = "a game in a sandbox, seen under another path",
       .logged = {"INFO oak_watchdog] Process {pid} runs `" + sandboxed_client +
                  "`, the very file at `" + OAK_STANDIN_CLIENT_PATH + "` seen under another path"},
       .sandboxed = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_row();
    fs::create_directories(logs);
    if (c.prepare) c.prepare();
    std::optional<PidsCgroup> cgroup;
    if (c.process_limit) {
      auto made = PidsCgroup::create();
      if (!made) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << made.error() << "\n";
        continue;
      }
      cgroup.emplace(std::move(*made));
    }

    // The client, and the pid that the launcher would pass: in a sandbox, the game's own pid
    // as the host sees it (the sandbox forks it).
    std::optional<Subprocess> client;
    pid_t game = -1;
    if (c.sandboxed) {
      SpawnOptions options;
      options.pipe_stdin = true;
      client =
          Subprocess::start({"/usr/bin/bwrap", "--bind", "/", "/", "--dev", "/dev", "--unshare-pid",
                             "--proc", "/proc", "--tmpfs", "/tmp", "--ro-bind", client_folder,
                             "/tmp/app", sandboxed_client, "--wait-stdin", "exit:3"},
                            options);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (game < 0 && std::chrono::steady_clock::now() < give_up) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          std::error_code error;
          if (fs::read_symlink(entry.path() / "exe", error) == sandboxed_client &&
              descends_from(std::stoi(entry.path().filename()), client->pid())) {
            game = std::stoi(entry.path().filename());
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GT(game, 0) << "the sandboxed game did not start";
    } else {
      client = start_client("exit:3");
      game = client->pid();
    }

    // The row's values replace the run's own of the same name.
    std::vector<std::string> env;
    for (const std::string& entry : run_env()) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(c.env.begin(), c.env.end(),
                       [&](const std::string& row) { return row.starts_with(name); })) {
        env.push_back(entry);
      }
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    const std::size_t requests = endpoint.requests().size();
    auto watchdog = start_watchdog(watch_arguments(game, OAK_STANDIN_CLIENT_PATH), c.wrapper,
                                   OAK_WATCHDOG_PATH, std::nullopt, env);
    while (watchdog.stdout_so_far().find("Watching Wanderly pid") == std::string::npos) {
      ASSERT_EQ(waitpid(watchdog.pid(), nullptr, WNOHANG), 0)
          << "the watchdog ended early:\n"
          << read_file(log_path()) << watchdog.stdout_so_far();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waiting costs no processor time, whatever the machine refuses (a spinning process would
    // show about a hundred ticks).
    const long ticks_before = cpu_ticks(watchdog.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(cpu_ticks(watchdog.pid()) - ticks_before, 2);

    if (cgroup) {
      ASSERT_TRUE(cgroup->set("cgroup.procs", std::to_string(watchdog.pid())));
      ASSERT_TRUE(cgroup->hold());
    }
    client->write_stdin("go\n");
    if (cgroup) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_TRUE(cgroup->set("pids.max", "max"));
    }
    EXPECT_EQ(wait_without_hang(watchdog), 0);
    client->wait();

    // The crash was handled: its event sent (the report could start) ...
    EXPECT_EQ(endpoint.requests().size() - requests, 1u) << read_file(log_path());
    for (const std::string& record : c.logged) {
      EXPECT_TRUE(logged(fmt::format(fmt::runtime(record), fmt::arg("pid", game))))
          << record << "\n"
          << read_file(log_path());
    }
    EXPECT_NE(watchdog.stderr_text().find(c.on_stderr), std::string::npos)
        << watchdog.stderr_text();
    // ... and the launcher came back, with the attachment wherever it could be written.
    const auto launched = launcher_records_after_wait();
    ASSERT_EQ(launched.size(), 1u) << read_file(log_path()) << watchdog.stderr_text();
    // Whichever way it had to be started, it starts as any launcher the watchdog starts.
    EXPECT_EQ(launched[0].stdin_target, "/dev/null");
    EXPECT_EQ(launched[0].stdout_target, "/dev/null");
    EXPECT_EQ(launched[0].stderr_target, "/dev/null");
    EXPECT_EQ(launched[0].other_fds, std::vector<std::string>{});
    EXPECT_EQ(launched[0].sigpipe, "default");
    EXPECT_EQ(launched[0].sigmask, "empty");
    const auto& argv = launched[0].argv;
    if (c.attachment == Attachment::None) {
      EXPECT_EQ(argv, std::vector<std::string>{launcher});
      continue;
    }
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[1], "--crash-report-with-attachment");
    const fs::path attachment = argv[2];
    if (c.attachment == Attachment::InData) {
      EXPECT_EQ(attachment, attachment_path());
    } else {
      // A folder of its own, made for it, that only this user can enter.
      EXPECT_EQ(attachment.parent_path().parent_path(), runtime);
      EXPECT_TRUE(attachment.parent_path().filename().string().starts_with("oak_watchdog-"));
      EXPECT_EQ(own_mode(attachment.parent_path()) & 07777, 0700u);
      EXPECT_EQ(attachment.filename(), fmt::format("{}.json", SESSION));
      EXPECT_TRUE(
          logged(fmt::format("WARN oak_watchdog] Crash attachment written to {} instead, "
                             "outside the data directory",
                             attachment.string())))
          << read_file(log_path());
    }
    EXPECT_TRUE(S_ISREG(own_mode(attachment)));
    if (S_ISREG(own_mode(attachment))) {
      EXPECT_EQ(nlohmann::json::parse(read_file(attachment)).at("session_id"), SESSION);
    }
  }
}

}  // namespace
}  // namespace oak::testing
