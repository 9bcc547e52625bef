// The cost of waiting: the watchdog watches a sleeping process for ten seconds while its CPU
// time, voluntary context switches and peak resident memory are read from /proc; then the
// process is killed and the time from its death to the watchdog's log line is measured, over
// several runs. The goal: no CPU ticks and no wake-ups while waiting, a peak RSS under 4 MiB (the
// crash event report with its HTTPS, TLS and SQLite libraries is loaded only after a crash), and
// under 5 ms from death to the log line.
//
//   oak_bench_wait_cost <path of oak_watchdog> [seconds] [--old-kernel]
//
// With --old-kernel the watchdog runs as on a kernel without the exit status in the pidfd (a
// preloaded library makes that ioctl fail), where its wait also watches the sleeping process's
// executable. The sleeping process runs a private copy of sleep(1), as the Wanderly runs its own
// executable: others' use of /bin/sleep on the machine is not the watch's business.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string sleep_path;     // the private copy of sleep(1)
std::string preload_entry;  // "LD_PRELOAD=..." for --old-kernel, else empty

pid_t spawn(const std::vector<std::string>& arguments, int stdout_fd, bool preload = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  // The console lines of the watchdog would only clutter the figures.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  if (preload && !preload_entry.empty()) envp.push_back(preload_entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    fmt::print(stderr, "cannot start {}\n", arguments[0]);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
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

Watch start_watch(const std::string& watchdog_path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) exit(1);
  Watch watch{spawn({sleep_path, "100000"}, -1), 0, pipe_fds[0], {}};
  watch.watchdog =
      spawn({watchdog_path, "--pid", std::to_string(watch.sleeper), "--wanderly-exe", sleep_path,
             "--session-id", "bench", "--wanderly-version", "0", "--launcher-exe", "/bin/true"},
            pipe_fds[1], /*preload=*/true);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <path of oak_watchdog> [seconds] [--old-kernel]\n", argv[0]);
    return 2;
  }
  const std::string watchdog_path = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  char home[] = "/tmp/oak-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("OAK_LAUNCHER_DATA_DIR", (std::string(home) + "/data").c_str(), 1);
  if (argc > 3 && std::string_view(argv[3]) == "--old-kernel") {
    preload_entry = std::string("LD_PRELOAD=") + OAK_OLD_KERNEL_PRELOAD_PATH;
  }
  sleep_path = std::string(home) + "/sleep";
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
  std::string remove = fmt::format("rm -rf '{}'", home);
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
