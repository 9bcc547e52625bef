// How often the watchdog captures the exit status of a client whose parent reaps it. Before
// Linux 6.15 the kernel keeps no exit status for a reaped process, so the watchdog must read it
// from the zombie before the parent reaps it; a lost status must be logged as such ("could not be
// read", naming the kernel), never taken for a clean exit or a crash.
//
//   oak_bench_exit_capture [options] [rounds]
//
//   --rounds <n>        rounds per scenario and kernel (50 by default; also the bare argument)
//   --scenario <name>   run this scenario (repeatable); by default waitpid-at-once, late-reaper
//                       and clean-at-once
//   --as-is             only this kernel as it is; by default each scenario also runs with a
//                       kernel without the exit status in the pidfd, played by preloading a
//                       library that makes ioctl(PIDFD_GET_INFO) fail as such a kernel does
//   --watchdog <path>, --client <path>, --shell <path>
//                       the programs to use (by default those of the build tree and /bin/sh), for
//                       a run where the build tree is not (tests/old_kernel boots an old kernel
//                       under qemu and runs this there)
//   --result-lines      also print one "OAK-RESULT key=value ..." line per row, for scripts
//
// The scenarios (this program is the client's real parent unless the shell is):
//   waitpid-at-once     SIGSEGV; a thread of this program, already blocked in waitpid when the
//                       client dies, reaps it at once (a launcher's usual way)
//   shell-wait          SIGSEGV; the client and the watchdog are jobs of a shell (`client &
//                       watchdog ... & wait`), which reaps the client as soon as it ends
//   late-reaper         SIGSEGV; this program reaps the client 300 ms after its end
//   waitid-nowait       SIGSEGV; a thread blocked in waitid(WEXITED | WNOWAIT) learns of the end
//                       at once, leaves the client a zombie and reaps it 300 ms later (the way
//                       the README gives launchers)
//   clean-at-once       exit 0; reaped at once as in waitpid-at-once
//   clean-late          exit 0; reaped 300 ms later
//   multi-threaded      SIGSEGV in the main thread of a client with 4 more threads; reaped at once
//   main-thread-first   SIGSEGV in a second thread after the main thread ended; reaped at once
//
// Each round starts a stand-in client and a watchdog on it (with --skip-analytics), ends the
// client and reads the watchdog's console until it tells the outcome: the end handled as what it
// was; the status lost, with the line that says the parent reaped it first and names the kernel
// (lost) or with another reason (unexplained); the end taken for the other kind (wrong); no
// outcome within 30 s (hung); or anything else (other). The handoff after a crash is not
// measured: the watchdog is killed once the outcome is read.
//
// The exit status is 0 when every row holds what must always hold: nothing wrong, hung,
// unexplained or other, and nothing lost where the client is reaped 300 ms late; 1 otherwise, 2
// for a bad command line.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/watchdog_start.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Far beyond a round's time even under full emulation (0.13 to 0.55 s).
constexpr auto OUTCOME_DEADLINE = 30s;
constexpr auto LATE_REAP_DELAY = 300ms;

// Who reaps the client, and when: at once (a thread blocked in waitpid, or the shell), or 300 ms
// after the end (after sleeping, or after a waitid that left it a zombie).
enum class Reaper { ThreadAtOnce, Shell, Late, NoWaitThenLate };

struct Scenario {
  std::string_view name;
  std::vector<std::string> client_options;
  std::string_view action;
  Reaper reaper;
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"waitpid-at-once", {}, "signal:SIGSEGV", Reaper::ThreadAtOnce},
      {"shell-wait", {}, "signal:SIGSEGV", Reaper::Shell},
      {"late-reaper", {}, "signal:SIGSEGV", Reaper::Late},
      {"waitid-nowait", {}, "signal:SIGSEGV", Reaper::NoWaitThenLate},
      {"clean-at-once", {}, "exit:0", Reaper::ThreadAtOnce},
      {"clean-late", {}, "exit:0", Reaper::Late},
      {"multi-threaded", {"--threads", "4"}, "signal:SIGSEGV", Reaper::ThreadAtOnce},
      {"main-thread-first", {"--main-thread-first"}, "signal:SIGSEGV", Reaper::ThreadAtOnce},
  };
  return all;
}

struct Programs {
  std::string watchdog = OAK_WATCHDOG_PATH;
  std::string client = OAK_STANDIN_CLIENT_PATH;
  std::string shell = "/bin/sh";
};

enum class Outcome { Handled, Lost, Unexplained, Wrong, Hung, Other };
constexpr int OUTCOME_COUNT = 6;

// A child process: `arguments` with `set_env` added to (and `unset_env` removed from) this
// program's environment, the descriptors of `fds` (child's number, ours) in place and no other
// inherited ones (every descriptor here is close-on-exec). Exits on failure: without its
// processes the benchmark measures nothing.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::pair<int, int>>& fds,
            const std::vector<std::string>& set_env = {},
            const std::vector<std::string>& unset_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [target, source] : fds)
    posix_spawn_file_actions_adddup2(&actions, source, target);
  const auto named = [](std::string_view entry, std::string_view name) {
    return entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=';
  };
  std::vector<std::string> environment(set_env);
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable = *entry;
    const std::string_view name = variable.substr(0, variable.find('='));
    const bool replaced =
        std::ranges::any_of(set_env, [&](const std::string& set) { return named(set, name); });
    const bool removed = std::ranges::find(unset_env, name) != unset_env.end();
    if (!replaced && !removed) environment.emplace_back(variable);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    fmt::print(stderr, "cannot start {}: {}\n", arguments[0], strerror(error));
    exit(1);
  }
  return pid;
}

// Appends what `fd` gives next to `seen`; false at the end of the output or at the deadline.
bool read_more(int fd, std::string& seen, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads `fd` until one of the needles shows or the deadline passes; the index of the first
// needle that showed, or -1 at the end of the output or at the deadline.
int read_until(int fd, std::string& seen, const std::vector<std::string_view>& needles,
               std::chrono::steady_clock::time_point deadline) {
  do {
    for (std::size_t i = 0; i < needles.size(); ++i) {
      if (seen.find(needles[i]) != std::string::npos) return static_cast<int>(i);
    }
  } while (read_more(fd, seen, deadline));
  return -1;
}

// Reads `fd` until the line that holds `needle` (already in `seen`) is complete; that line.
std::string_view whole_line(int fd, std::string& seen, std::string_view needle,
                            std::chrono::steady_clock::time_point deadline) {
  const std::size_t at = seen.find(needle);
  const std::size_t start = at == 0 ? std::string::npos : seen.rfind('\n', at - 1);
  const std::size_t begin = start == std::string::npos ? 0 : start + 1;
  while (seen.find('\n', at) == std::string::npos && read_more(fd, seen, deadline)) {
  }
  const std::size_t end = seen.find('\n', at);
  return std::string_view(seen).substr(begin, end == std::string::npos ? end : end - begin);
}

std::string shell_quoted(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string kernel_release() {
  utsname name{};
  return uname(&name) == 0 ? name.release : "unknown";
}

struct Round {
  Outcome outcome;
  std::string console;  // what the watchdog printed, kept for the rounds that must not happen
};

Round one_round(const Programs& programs, const Scenario& scenario, bool without_pidfd_status) {
  const bool clean = scenario.action == "exit:0";
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) exit(1);

  std::vector<std::string> client = {programs.client, "--wait-stdin"};
  client.insert(client.end(), scenario.client_options.begin(), scenario.client_options.end());
  client.emplace_back(scenario.action);
  oak::testing::WatchdogStart start{
      .program = programs.watchdog,
      .arguments = {"--wanderly-exe", programs.client, "--session-id", "bench",
                    "--wanderly-version", "0", "--launcher-exe", "/bin/true"},
      .analytics = oak::testing::SkipAnalytics{}};
  if (without_pidfd_status) {
    start.set_env.push_back(std::string("LD_PRELOAD=") + OAK_OLD_KERNEL_PRELOAD_PATH);
  }

  // In the shell scenario the shell is the client's parent and the watchdog's; it tells the
  // watchdog's pid on the console.
  pid_t client_pid = -1, watchdog_pid = -1, shell_pid = -1;
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + OUTCOME_DEADLINE;
  if (scenario.reaper == Reaper::Shell) {
    oak::testing::WatchdogCommand command = oak::testing::watchdog_command(start);
    std::string script;
    for (const auto& word : client) script += shell_quoted(word) + " ";
    script += "<&3 3<&- &\n";
    for (const auto& word : command.argv) script += shell_quoted(word) + " ";
    script += "--pid \"$!\" 3<&- &\necho \"watchdog-pid $!\"\nwait\n";
    shell_pid =
        spawn({programs.shell, "-c", script}, {{3, input[0]}, {1, output[1]}, {2, output[1]}},
              command.set_env, command.unset_env);
    constexpr std::string_view TOLD = "watchdog-pid ";
    if (read_until(output[0], seen, {TOLD}, deadline) == 0) {
      const std::string_view line = whole_line(output[0], seen, TOLD, deadline);
      const std::string_view number = line.substr(line.find(TOLD) + TOLD.size());
      std::from_chars(number.data(), number.data() + number.size(), watchdog_pid);
    }
  } else {
    client_pid = spawn(client, {{0, input[0]}});
    start.arguments.insert(start.arguments.begin(), {"--pid", std::to_string(client_pid)});
    oak::testing::WatchdogCommand command = oak::testing::watchdog_command(start);
    watchdog_pid =
        spawn(command.argv, {{1, output[1]}, {2, output[1]}}, command.set_env, command.unset_env);
  }
  close(input[0]);
  close(output[1]);

  const auto finish = [&](Outcome outcome) {
    // A client still waiting for its line ends now, so that a shell's wait ends too.
    close(input[1]);
    if (watchdog_pid > 0) kill(watchdog_pid, SIGKILL);
    if (client_pid > 0) {
      kill(client_pid, SIGKILL);
      waitpid(client_pid, nullptr, 0);
    }
    if (shell_pid > 0) {
      waitpid(shell_pid, nullptr, 0);
    } else if (watchdog_pid > 0) {
      waitpid(watchdog_pid, nullptr, 0);
    }
    close(output[0]);
    return Round{outcome, std::move(seen)};
  };

  if (watchdog_pid <= 0 || read_until(output[0], seen, {"Watching Wanderly pid"}, deadline) != 0) {
    return finish(Outcome::Other);
  }
  // Give the watchdog time to block in its wait.
  std::this_thread::sleep_for(20ms);

  std::thread reaper;
  if (scenario.reaper == Reaper::ThreadAtOnce) {
    reaper = std::thread([client_pid] { waitpid(client_pid, nullptr, 0); });
  } else if (scenario.reaper == Reaper::NoWaitThenLate) {
    reaper = std::thread([client_pid] {
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(client_pid), &info, WEXITED | WNOWAIT);
      std::this_thread::sleep_for(LATE_REAP_DELAY);
      waitpid(client_pid, nullptr, 0);
    });
  }
  // Let the reaper block in its wait before the client dies.
  if (reaper.joinable()) std::this_thread::sleep_for(5ms);
  if (write(input[1], "\n", 1) != 1) exit(1);
  if (reaper.joinable()) {
    reaper.join();
    client_pid = -1;
  } else if (scenario.reaper == Reaper::Late) {
    std::this_thread::sleep_for(LATE_REAP_DELAY);
    waitpid(client_pid, nullptr, 0);
    client_pid = -1;
  }

  const int found = read_until(
      output[0], seen, {"exited unexpectedly", "could not be read", "exited cleanly"}, deadline);
  switch (found) {
    case 0:
      return finish(clean ? Outcome::Wrong : Outcome::Handled);
    case 1: {
      // The losses that this kernel explains: the parent reaped the client first, or its main
      // thread ended first and the kernel shows only that thread's status.
      const std::string reaped = fmt::format(
          "its parent reaped it before its exit status could be read, and this "
          "kernel (Linux {})",
          kernel_release());
      const std::string main_thread =
          fmt::format("its main thread ended before its other threads, and this kernel (Linux {})",
                      kernel_release());
      const std::string_view line = whole_line(output[0], seen, "could not be read", deadline);
      const bool named = line.find(reaped) != std::string_view::npos ||
                         line.find(main_thread) != std::string_view::npos;
      return finish(named ? Outcome::Lost : Outcome::Unexplained);
    }
    case 2:
      return finish(clean ? Outcome::Handled : Outcome::Wrong);
    default:
      return finish(std::chrono::steady_clock::now() >= deadline ? Outcome::Hung : Outcome::Other);
  }
}

[[noreturn]] void usage(std::string_view why) {
  fmt::print(stderr, "oak_bench_exit_capture: {}\n", why);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Programs programs;
  int rounds = 50;
  bool as_is_only = false;
  bool result_lines = false;
  std::vector<const Scenario*> chosen;
  for (int index = 1; index < argc; ++index) {
    const std::string_view option = argv[index];
    const auto value = [&]() -> std::string_view {
      if (index + 1 >= argc) usage(fmt::format("{} needs a value", option));
      return argv[++index];
    };
    const auto parse_rounds = [&](std::string_view text) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rounds);
      if (error != std::errc() || end != text.data() + text.size() || rounds < 1) {
        usage(fmt::format("not a round count: {}", text));
      }
    };
    if (option == "--rounds") {
      parse_rounds(value());
    } else if (option == "--scenario") {
      const std::string_view name = value();
      const auto found = std::ranges::find(scenarios(), name, &Scenario::name);
      if (found == scenarios().end()) usage(fmt::format("no scenario named {}", name));
      chosen.push_back(&*found);
    } else if (option == "--as-is") {
      as_is_only = true;
    } else if (option == "--watchdog") {
      programs.watchdog = value();
    } else if (option == "--client") {
      programs.client = value();
    } else if (option == "--shell") {
      programs.shell = value();
    } else if (option == "--result-lines") {
      result_lines = true;
    } else if (!option.starts_with("--")) {
      parse_rounds(option);
    } else {
      usage(fmt::format("unknown option {}", option));
    }
  }
  if (chosen.empty()) {
    for (std::string_view name : {"waitpid-at-once", "late-reaper", "clean-at-once"}) {
      chosen.push_back(&*std::ranges::find(scenarios(), name, &Scenario::name));
    }
  }

  char home[] = "/tmp/oak-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("OAK_LAUNCHER_DATA_DIR", (std::string(home) + "/data").c_str(), 1);
  // A write to the pipe of a killed shell must not end this program.
  signal(SIGPIPE, SIG_IGN);

  const std::string release = kernel_release();
  bool all_hold = true;
  for (const bool without_pidfd_status : {true, false}) {
    if (without_pidfd_status && as_is_only) continue;
    const std::string kernel =
        without_pidfd_status ? "without exit status in pidfd" : "Linux " + release;
    for (const Scenario* scenario : chosen) {
      int counts[OUTCOME_COUNT] = {};
      std::string first_fault;
      for (int round = 0; round < rounds; ++round) {
        Round result = one_round(programs, *scenario, without_pidfd_status);
        ++counts[static_cast<int>(result.outcome)];
        if (first_fault.empty() && result.outcome != Outcome::Handled &&
            result.outcome != Outcome::Lost) {
          first_fault = std::move(result.console);
        }
      }
      const int handled = counts[0], lost = counts[1], unexplained = counts[2], wrong = counts[3],
                hung = counts[4], other = counts[5];
      const bool late =
          scenario->reaper == Reaper::Late || scenario->reaper == Reaper::NoWaitThenLate;
      const bool holds = unexplained + wrong + hung + other == 0 && (!late || lost == 0);
      all_hold = all_hold && holds;
      fmt::print(
          "{:<30} {:<18} handled {:>3}/{:<3} lost {:>3}  unexplained {}  wrong {}  hung {}  "
          "other {}{}\n",
          kernel, scenario->name, handled, rounds, lost, unexplained, wrong, hung, other,
          holds ? "" : "  FAILS");
      if (!first_fault.empty()) {
        fmt::print("  console of the first round that must not happen:\n{}\n", first_fault);
      }
      if (result_lines) {
        fmt::print(
            "OAK-RESULT scenario={} kernel={} rounds={} handled={} lost={} unexplained={} "
            "wrong={} hung={} other={} holds={}\n",
            scenario->name, without_pidfd_status ? "preloaded-without-pidfd-status" : release,
            rounds, handled, lost, unexplained, wrong, hung, other, holds ? "yes" : "no");
      }
      std::fflush(stdout);
    }
  }
  const std::string remove = fmt::format("rm -rf '{}'", home);
  if (std::system(remove.c_str()) != 0) return 1;
  return all_hold ? 0 : 1;
}
