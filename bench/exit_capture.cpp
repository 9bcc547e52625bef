// How often the watchdog captures the exit status of a crashed client whose parent reaps it,
// on a kernel that keeps no exit status for a reaped process (before Linux 6.15; played here by
// preloading a library that makes ioctl(PIDFD_GET_INFO) fail as such a kernel does) and on this
// kernel as it is. This program is the client's real parent; it reaps the client either at once,
// from a thread already blocked in waitpid when the client dies (a launcher's usual way), or
// 300 ms later (a launcher that polls).
//
//   oak_bench_exit_capture [rounds]
//
// Each round starts a stand-in client and a watchdog on it, lets the client die of SIGSEGV (or,
// in the last rows, exit with status 0) and reads the watchdog's console until it tells the
// outcome: the end handled as what it was, the status lost ("could not be read"), or, what must
// never happen, the end taken for the other kind.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

enum class Outcome { Handled, Lost, Wrong, Other };

pid_t spawn(const std::vector<std::string>& arguments, int stdin_fd, int stdout_fd,
            const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 2);
  }
  std::vector<std::string> environment(extra_env);
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    fmt::print(stderr, "cannot start {}\n", arguments[0]);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads `fd` until one of the needles shows; the index of the first that did, or -1 at the end.
int read_until(int fd, std::string& seen, const std::vector<std::string_view>& needles) {
  char buffer[4096];
  for (;;) {
    for (std::size_t i = 0; i < needles.size(); ++i) {
      if (seen.find(needles[i]) != std::string::npos) return static_cast<int>(i);
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return -1;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

Outcome one_round(bool old_kernel, bool reap_at_once, bool clean) {
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) exit(1);
  const pid_t client =
      spawn({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", clean ? "exit:0" : "signal:SIGSEGV"},
            input[0], -1, {});
  close(input[0]);

  std::vector<std::string> env = {"OAK_TRACKING_ENDPOINT=https://127.0.0.1:9"};
  if (old_kernel) env.push_back(std::string("LD_PRELOAD=") + OAK_OLD_KERNEL_PRELOAD_PATH);
  const pid_t watchdog = spawn({OAK_WATCHDOG_PATH, "--pid", std::to_string(client),
                                "--wanderly-exe", OAK_STANDIN_CLIENT_PATH, "--session-id", "bench",
                                "--wanderly-version", "0", "--launcher-exe", "/bin/true"},
                               -1, output[1], env);
  close(output[1]);
  std::string seen;
  if (read_until(output[0], seen, {"Watching Wanderly pid"}) != 0) {
    fmt::print(stderr, "the watchdog did not watch:\n{}\n", seen);
    exit(1);
  }
  // Give the watchdog time to block in its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::thread reaper;
  if (reap_at_once) {
    reaper = std::thread([client] { waitpid(client, nullptr, 0); });
    // Let the reaper block in waitpid before the client dies.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (write(input[1], "\n", 1) != 1) exit(1);
  close(input[1]);
  if (reap_at_once) {
    reaper.join();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waitpid(client, nullptr, 0);
  }

  const int found =
      read_until(output[0], seen, {"exited unexpectedly", "could not be read", "exited cleanly"});
  // The handoff that follows is not measured.
  kill(watchdog, SIGKILL);
  waitpid(watchdog, nullptr, 0);
  close(output[0]);
  switch (found) {
    case 0:
      return clean ? Outcome::Wrong : Outcome::Handled;
    case 1:
      return Outcome::Lost;
    case 2:
      return clean ? Outcome::Handled : Outcome::Wrong;
    default:
      fmt::print(stderr, "unexpected watchdog output:\n{}\n", seen);
      return Outcome::Other;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  char home[] = "/tmp/oak-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("OAK_LAUNCHER_DATA_DIR", (std::string(home) + "/data").c_str(), 1);

  struct Row {
    bool old_kernel, at_once, clean;
  };
  const Row rows[] = {
      {true, true, false},   {true, false, false}, {false, true, false},
      {false, false, false}, {true, true, true},   {false, true, true},
  };
  bool wrong = false;
  for (const Row& row : rows) {
    int counts[4] = {};
    for (int round = 0; round < rounds; ++round) {
      ++counts[static_cast<int>(one_round(row.old_kernel, row.at_once, row.clean))];
    }
    fmt::print("{:<36} {:<10} {:<26} handled {:>3}/{}  lost {:>3}  wrong {}  other {}\n",
               row.old_kernel ? "kernel without exit status in pidfd" : "this kernel as it is",
               row.clean ? "exit 0" : "SIGSEGV",
               row.at_once ? "parent reaps at once" : "parent reaps after 300 ms", counts[0],
               rounds, counts[1], counts[2], counts[3]);
    wrong = wrong || counts[2] != 0 || counts[3] != 0;
  }
  const std::string remove = fmt::format("rm -rf '{}'", home);
  if (std::system(remove.c_str()) != 0) return 1;
  return wrong ? 1 : 0;
}
