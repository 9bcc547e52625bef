// The cost of waiting: the watchdog watches a sleeping process for ten seconds while its CPU
// time, voluntary context switches and peak resident memory are read from /proc; then the
// process is killed and the time from its death to the watchdog's log line is measured, over
// several runs. The goal: no CPU ticks and no wake-ups while waiting, a peak RSS under 4 MiB (the
// crash event report with its HTTPS, TLS and SQLite libraries is loaded only after a crash), and
// under 5 ms from death to the log line.
//
//   oak_bench_wait_cost [path of oak_watchdog] [seconds] [--old-kernel]
//
// With --old-kernel the watchdog runs as on a kernel without the exit status in the pidfd (a
// preloaded library makes that ioctl fail), where its wait also watches the sleeping process's
// executable. The sleeping process runs a private copy of sleep(1), as the Wanderly runs its own
// executable: others' use of /bin/sleep on the machine is not the watch's business.
//
// Then the start: the system calls from exec to the wait (strace, when installed) and the time
// from the spawn to the moment the process sleeps in its waiting call, each beside a minimal C
// watcher that only does pidfd_open and poll. The goal: no failed library probe before the wait.
//
// The watchdog runs with --skip-analytics (tests/support/watchdog_start.h): the crashes of this
// benchmark never post an event anywhere.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/watchdog_start.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string sleep_path;     // the private copy of sleep(1)
std::string preload_entry;  // "LD_PRELOAD=..." for --old-kernel, else empty

// The environment of this process with `command`'s changes.
std::vector<std::string> child_environment(const oak::testing::WatchdogCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const auto named = [&](const std::string& other) {
      return other == name || other.starts_with(std::string(name) + "=");
    };
    if (std::any_of(command.unset_env.begin(), command.unset_env.end(), named) ||
        std::any_of(command.set_env.begin(), command.set_env.end(), named)) {
      continue;
    }
    entries.emplace_back(text);
  }
  entries.insert(entries.end(), command.set_env.begin(), command.set_env.end());
  if (!preload_entry.empty()) entries.push_back(preload_entry);
  return entries;
}

pid_t spawn(const std::vector<std::string>& arguments, int stdout_fd,
            const std::vector<std::string>* environment = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without a pipe of its own, a child must not hold the benchmark's output open: a sleeper left
  // behind by a failed run would keep whoever reads it waiting.
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // The console lines of the watchdog would only clutter the figures.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                  environment != nullptr ? envp.data() : environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", arguments[0]);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Every stand-in client started, so that a run that gives up early leaves none behind.
std::vector<pid_t> sleepers;

void kill_remaining_sleepers() {
  for (const pid_t pid : sleepers) {
    // Only a child not reaped yet: a reaped one's number may belong to anyone by now.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

pid_t start_sleeper() {
  const pid_t pid = spawn({sleep_path, "100000"}, -1);
  sleepers.push_back(pid);
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// utime + stime in clock ticks (fields 14 and 15 of /proc/<pid>/stat).
long cpu_ticks(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A "Key: value" line of /proc/<pid>/<file>, e.g. status or smaps_rollup.
long proc_value(pid_t pid, std::string_view file, std::string_view key) {
  std::istringstream status(slurp(fmt::format("/proc/{}/{}", pid, file)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long status_value(pid_t pid, std::string_view key) { return proc_value(pid, "status", key); }

// Reads the watchdog's standard output until `needle` appears; returns when it did.
Clock::time_point wait_for_line(int fd, std::string& seen, std::string_view needle) {
  char buffer[4096];
  while (seen.find(needle) == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      fmt::print(stderr, "the watchdog ended before logging \"{}\"\n", needle);
      exit(1);
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return Clock::now();
}

struct Watch {
  pid_t sleeper;
  pid_t watchdog;
  int stdout_fd;
  std::string seen;
};

oak::testing::WatchdogCommand watchdog_command(const std::string& watchdog_path, pid_t sleeper) {
  return oak::testing::watchdog_command({
      .program = watchdog_path,
      .arguments = {"--pid", std::to_string(sleeper), "--wanderly-exe", sleep_path, "--session-id",
                    "bench", "--wanderly-version", "0", "--launcher-exe", "/bin/true"},
      .analytics = oak::testing::SkipAnalytics{},
  });
}

Watch start_watch(const std::string& watchdog_path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) exit(1);
  Watch watch{start_sleeper(), 0, pipe_fds[0], {}};
  const auto command = watchdog_command(watchdog_path, watch.sleeper);
  const auto environment = child_environment(command);
  watch.watchdog = spawn(command.argv, pipe_fds[1], &environment);
  close(pipe_fds[1]);
  wait_for_line(watch.stdout_fd, watch.seen, "Watching Wanderly pid");
  return watch;
}

double death_to_line_ms(Watch& watch) {
  const auto killed = Clock::now();
  kill(watch.sleeper, SIGKILL);
  const auto logged = wait_for_line(watch.stdout_fd, watch.seen, "exited unexpectedly");
  waitpid(watch.sleeper, nullptr, 0);
  waitpid(watch.watchdog, nullptr, 0);
  close(watch.stdout_fd);
  return std::chrono::duration<double, std::milli>(logged - killed).count();
}

// The system call a watcher sleeps in: poll, ppoll, waitid, epoll_wait, epoll_pwait(2).
bool waiting_call(long number) {
  return number == SYS_poll || number == SYS_ppoll || number == SYS_waitid ||
         number == SYS_epoll_wait || number == SYS_epoll_pwait || number == 441;
}

bool in_waiting_call(pid_t pid) {
  const std::string text = slurp(fmt::format("/proc/{}/syscall", pid));
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;  // "running" or gone
  return waiting_call(std::atol(text.c_str()));
}

struct Startup {
  double median_ms = 0;
  long calls = -1;          // system calls from exec to the wait, -1 without strace
  long failed_calls = -1;   // of which failed
  long failed_probes = -1;  // failed looks for a shared object (not /etc/ld.so.preload)
  std::string failed;       // the failed calls
};

// `command` built for a given sleeper pid.
using CommandFor = oak::testing::WatchdogCommand (*)(const std::string&, pid_t);

oak::testing::WatchdogCommand minimal_command(const std::string& path, pid_t sleeper) {
  return {.argv = {path, std::to_string(sleeper)}, .set_env = {}, .unset_env = {}};
}

std::string strace_path() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

Startup measure_startup(const std::string& program, CommandFor command_for, const char* home) {
  Startup startup;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<double> times;
  for (int run = 0; run < 20; ++run) {
    const pid_t sleeper = start_sleeper();
    const auto command = command_for(program, sleeper);
    const auto environment = child_environment(command);
    const auto started = Clock::now();
    const pid_t watcher = spawn(command.argv, null_fd, &environment);
    while (!in_waiting_call(watcher)) {
      if (waitpid(watcher, nullptr, WNOHANG) != 0) {
        fmt::print(stderr, "{} ended before it waited\n", program);
        exit(1);
      }
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    waitpid(watcher, nullptr, 0);
  }
  std::sort(times.begin(), times.end());
  startup.median_ms = times[times.size() / 2];

  const std::string strace = strace_path();
  if (strace.empty()) {
    close(null_fd);
    return startup;
  }
  const pid_t sleeper = start_sleeper();
  auto command = command_for(program, sleeper);
  const std::string trace = fmt::format("{}/startup-{}.trace", home, sleeper);
  command.argv.insert(command.argv.begin(), {strace, "-f", "-qq", "-o", trace});
  const auto environment = child_environment(command);
  const pid_t traced = spawn(command.argv, null_fd, &environment);
  // The trace's last line is the waiting call once it has begun (an unfinished line).
  for (bool waiting = false; !waiting;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::istringstream lines(slurp(trace));
    for (std::string line; std::getline(lines, line);) {
      for (const char* name : {" poll(", " ppoll(", " waitid(", " epoll_wait(", " epoll_pwait"}) {
        if (line.find(name) != std::string::npos) waiting = true;
      }
    }
  }
  std::istringstream lines(slurp(trace));
  startup.calls = 0;
  startup.failed_calls = 0;
  startup.failed_probes = 0;
  for (std::string line; std::getline(lines, line);) {
    bool wait_line = false;
    for (const char* name : {" poll(", " ppoll(", " waitid(", " epoll_wait(", " epoll_pwait"}) {
      if (line.find(name) != std::string::npos) wait_line = true;
    }
    if (wait_line) break;
    if (line.find("resumed>") != std::string::npos) continue;  // the second half of a call
    ++startup.calls;
    if (line.find(" = -1 ") != std::string::npos) {
      ++startup.failed_calls;
      startup.failed += "\n    " + line;
      const bool probe =
          line.find(".so") != std::string::npos || line.find("glibc-hwcaps") != std::string::npos;
      if (probe && line.find("/etc/ld.so.preload") == std::string::npos) ++startup.failed_probes;
    }
  }
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  waitpid(traced, nullptr, 0);
  close(null_fd);
  return startup;
}

void print_startup(std::string_view name, const Startup& startup) {
  if (startup.calls < 0) {
    fmt::print("{:<16} exec to wait: median {:.2f} ms; system calls: strace not installed\n", name,
               startup.median_ms);
    return;
  }
  fmt::print(
      "{:<16} exec to wait: median {:.2f} ms; system calls before the wait: {}, {} failed, {} of "
      "them library probes{}\n",
      name, startup.median_ms, startup.calls, startup.failed_calls, startup.failed_probes,
      startup.failed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string watchdog_path = argc > 1 ? argv[1] : OAK_WATCHDOG_PATH;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  char home[] = "/tmp/oak-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("OAK_LAUNCHER_DATA_DIR", (std::string(home) + "/data").c_str(), 1);
  if (argc > 3 && std::string_view(argv[3]) == "--old-kernel") {
    preload_entry = std::string("LD_PRELOAD=") + OAK_OLD_KERNEL_PRELOAD_PATH;
  }
  sleep_path = std::string(home) + "/sleep";
  std::atexit(kill_remaining_sleepers);
  const std::string copy = fmt::format("cp /bin/sleep '{}'", sleep_path);
  if (std::system(copy.c_str()) != 0) return 1;

  Watch watch = start_watch(watchdog_path);
  // The "Watching" line comes just before the watchdog blocks; going to sleep in that one call
  // is itself a context switch, and it is not part of the waiting being measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long ticks_before = cpu_ticks(watch.watchdog);
  const long switches_before = status_value(watch.watchdog, "voluntary_ctxt_switches:");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long ticks = cpu_ticks(watch.watchdog) - ticks_before;
  const long switches = status_value(watch.watchdog, "voluntary_ctxt_switches:") - switches_before;
  const long peak_rss_kib = status_value(watch.watchdog, "VmHWM:");
  // Most resident pages are shared library code that other processes map too; the proportional
  // and private sizes say what this process alone costs.
  const long pss_kib = proc_value(watch.watchdog, "smaps_rollup", "Pss:");
  const long private_kib = proc_value(watch.watchdog, "smaps_rollup", "Private_Clean:") +
                           proc_value(watch.watchdog, "smaps_rollup", "Private_Dirty:");
  std::vector<double> latencies{death_to_line_ms(watch)};

  for (int run = 0; run < 19; ++run) {
    Watch quick = start_watch(watchdog_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    latencies.push_back(death_to_line_ms(quick));
  }
  std::sort(latencies.begin(), latencies.end());

  fmt::print("{}\n", preload_entry.empty() ? "this kernel as it is"
                                           : "kernel without exit status in pidfd (preloaded)");
  fmt::print("waiting {} s: CPU ticks {}, voluntary context switches {}\n", seconds, ticks,
             switches);
  fmt::print("peak RSS while waiting: {} KiB ({:.2f} MiB); PSS {} KiB, private {} KiB\n",
             peak_rss_kib, peak_rss_kib / 1024.0, pss_kib, private_kib);
  fmt::print("death to log line over {} runs: median {:.2f} ms, max {:.2f} ms\n", latencies.size(),
             latencies[latencies.size() / 2], latencies.back());

  print_startup("oak_watchdog", measure_startup(watchdog_path, watchdog_command, home));
  print_startup("minimal watcher",
                measure_startup(OAK_MINIMAL_WATCHER_PATH, minimal_command, home));
  std::string remove = fmt::format("rm -rf '{}'", home);
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
