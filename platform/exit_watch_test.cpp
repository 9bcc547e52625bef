#include "platform/exit_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace oak::platform {
namespace {

// Blocks the termination signals in the calling thread only, as take_over_signals does for the
// whole process, so that one thread can have them taken by its watch.
void block_termination_signals_here() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

using oak::testing::read_file;
using oak::testing::Subprocess;
using oak::testing::TempDir;
using WaitResult = oak::Result<ExitEvent>;

// Guards the test against hanging forever on something that never happens; not a timing claim.
constexpr auto PATIENCE = std::chrono::seconds(60);

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The pidfds this process holds open.
std::vector<int> open_pidfds() {
  std::vector<int> pidfds;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return pidfds;
  while (const dirent* entry = readdir(listing)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target) == "anon_inode:[pidfd]") {
      pidfds.push_back(std::stoi(entry->d_name));
    }
  }
  closedir(listing);
  return pidfds;
}

// Runs one attach and wait on its own thread, as the watchdog's main thread would block.
class BackgroundWatch {
 public:
  explicit BackgroundWatch(pid_t pid)
      : pid_(pid), thread_([this] {
          thread_id_ = gettid();
          auto watch = ExitWatch::attach(pid_);
          result_ = watch ? watch->wait() : std::unexpected(watch.error());
          finished_ = true;
        }) {}
  ~BackgroundWatch() {
    // Only when a failed assertion left the process running: end it so that the thread ends.
    if (!finished_) kill(pid_, SIGKILL);
    if (thread_.joinable()) thread_.join();
  }

  // Returns once the watch holds its pidfd, checking that it is close-on-exec; from then on
  // the process may end at any moment without escaping the watch.
  void wait_until_registered() {
    ASSERT_TRUE(eventually([&] { return finished_ || !open_pidfds().empty(); }));
    ASSERT_FALSE(finished_) << "the watch returned before the process ended";
    for (const int pidfd : open_pidfds()) EXPECT_TRUE(fcntl(pidfd, F_GETFD) & FD_CLOEXEC);
  }

  // Returns once the watch thread is blocked in its poll.
  void wait_until_blocked() {
    const std::string path = "/proc/self/task/" + std::to_string(thread_id_.load()) + "/syscall";
    ASSERT_TRUE(eventually([&] {
      const std::string call = read_file(path);
      return finished_ || call.starts_with(std::to_string(SYS_poll) + " ") ||
             call.starts_with(std::to_string(SYS_ppoll) + " ");
    }));
    ASSERT_FALSE(finished_) << "the watch returned before the process ended";
  }

  pthread_t native_handle() { return thread_.native_handle(); }

  WaitResult join() {
    thread_.join();
    // The pidfd is closed on every path.
    EXPECT_TRUE(open_pidfds().empty());
    return result_;
  }

 private:
  const pid_t pid_;
  std::atomic<pid_t> thread_id_ = 0;
  std::atomic<bool> finished_ = false;
  WaitResult result_ = std::unexpected(oak::Error("the watch gave no result"));
  std::thread thread_;  // last, so that it starts once the members above exist
};

// A client started under an intermediate process that ignores SIGCHLD, so the kernel reaps the
// client the moment it ends: it never shows as a zombie, and this process is not its parent.
class AutoReapedClient {
 public:
  AutoReapedClient(std::vector<std::string> argv, const std::string& working_directory) {
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int input[2], report[2], hold[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(hold, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    intermediate_ = fork();
    if (intermediate_ == 0) {
      // Only async-signal-safe calls from here on: this process has threads.
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGCHLD, &ignore, nullptr);
      const pid_t client = fork();
      if (client == 0) {
        if (dup2(input[0], 0) < 0 || chdir(working_directory.c_str()) != 0) _exit(126);
        execv(pointers[0], pointers.data());
        _exit(127);
      }
      if (write(report[1], &client, sizeof client) != sizeof client) _exit(1);
      // Stay alive, as the client's parent, until the test lets go of the hold pipe.
      close(hold[1]);
      char byte;
      while (read(hold[0], &byte, 1) != 0) {
      }
      _exit(0);
    }
    close(input[0]);
    close(report[1]);
    close(hold[0]);
    input_.reset(input[1]);
    hold_.reset(hold[1]);
    const UniqueFd report_read(report[0]);
    if (intermediate_ < 0 || read(report_read.get(), &pid_, sizeof pid_) != sizeof pid_) {
      ADD_FAILURE() << "cannot start the client";
    }
  }
  ~AutoReapedClient() {
    input_.reset();
    hold_.reset();
    if (intermediate_ > 0) waitpid(intermediate_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  void release() { EXPECT_TRUE(oak::write_all(input_.get(), "\n")); }

 private:
  pid_t intermediate_ = -1;
  pid_t pid_ = -1;
  UniqueFd input_, hold_;
};

// Who the watched process's parent is, and when it reaps the process.
enum class Parent {
  // This process, reaping at once while the watch still waits: the launcher's own situation.
  ReapsAtOnce,
  // This process, reaping only after the watch has returned: a zombie all along.
  ReapsAfterWatch,
  // Another process that ignores SIGCHLD: reaped by the kernel, never a zombie.
  IgnoresChildren,
};

struct Ending {
  const char* action;
  int wait_status;
  bool core = false;
};

bool core_dumps_can_be_written() {
  rlimit limit = {};
  getrlimit(RLIMIT_CORE, &limit);
  const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  return limit.rlim_max != 0 && !pattern.empty() && pattern != "\n";
}

// A core pattern that pipes to a program ignores the core size limit, so a process that sets it
// to 0 may still report a core dump.
bool core_limit_is_honoured() {
  return !read_file("/proc/sys/kernel/core_pattern").starts_with("|");
}

WaitResult watch_client(Parent parent, const Ending& ending, const std::string& working_directory) {
  std::vector<std::string> argv = {OAK_STANDIN_CLIENT_PATH, "--wait-stdin"};
  if (ending.core) argv.emplace_back("--core");
  argv.emplace_back(ending.action);

  if (parent == Parent::IgnoresChildren) {
    AutoReapedClient client(argv, working_directory);
    BackgroundWatch watch(client.pid());
    watch.wait_until_registered();
    if (::testing::Test::HasFatalFailure())
      return std::unexpected(oak::Error("the watch gave no result"));
    client.release();
    return watch.join();
  }
  oak::testing::SpawnOptions options;
  options.working_directory = working_directory;
  options.pipe_stdin = true;
  auto client = Subprocess::start(argv, options);
  BackgroundWatch watch(client.pid());
  watch.wait_until_registered();
  if (::testing::Test::HasFatalFailure())
    return std::unexpected(oak::Error("the watch gave no result"));
  client.write_stdin("\n");
  int reaped_status = -1;
  WaitResult result;
  if (parent == Parent::ReapsAtOnce) {
    reaped_status = client.wait();
    result = watch.join();
  } else {
    result = watch.join();
    reaped_status = client.wait();
  }
  // The parent's own view is the truth the watch must match.
  if (result && std::holds_alternative<WaitStatus>(*result)) {
    EXPECT_EQ(std::get<WaitStatus>(*result).wait_status, reaped_status);
  }
  return result;
}

TEST(ExitWatch, ReportsTheWaitStatusOfAProcessItDoesNotParent) {
  const Ending endings[] = {
      {"exit:0", 0},
      {"exit:3", 0x300},
      {"signal:SIGKILL", SIGKILL},
      {"signal:SIGSEGV", SIGSEGV},
      {"signal:SIGUSR1", SIGUSR1},
      {"signal:SIGSEGV", 0x80 | SIGSEGV, /*core=*/true},
  };
  const std::pair<Parent, const char*> parents[] = {
      {Parent::ReapsAtOnce, "parent reaps at once"},
      {Parent::ReapsAfterWatch, "parent reaps after the watch"},
      {Parent::IgnoresChildren, "parent ignores SIGCHLD"},
  };
  TempDir working_directory;  // where core files land with the pattern "core"
  for (const auto& [parent, parent_name] : parents) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(parent_name) + ", " + ending.action +
                   (ending.core ? " --core" : ""));
      if (ending.core && !core_dumps_can_be_written()) continue;
      const WaitResult result = watch_client(parent, ending, working_directory.path());
      ASSERT_TRUE(result) << result.error().full_form();
      ASSERT_TRUE(std::holds_alternative<WaitStatus>(*result)) << "index " << result->index();
      int status = std::get<WaitStatus>(*result).wait_status;
      if (!ending.core && !core_limit_is_honoured()) status &= ~0x80;
      EXPECT_EQ(status, ending.wait_status);
    }
  }
}

TEST(ExitWatch, FailsWithEsrchWhenTheProcessIsGone) {
  auto ended = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "exit:0"});
  ASSERT_EQ(ended.wait(), 0);
  // INT_MAX is above any pid_max the kernel allows.
  for (const pid_t pid : {ended.pid(), static_cast<pid_t>(INT_MAX)}) {
    SCOPED_TRACE(pid);
    const auto watch = ExitWatch::attach(pid);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().os_error(), ESRCH);
    EXPECT_EQ(watch.error().message(), "pidfd_open: No such process (os error 3)");
  }
  EXPECT_TRUE(open_pidfds().empty());
}

// The watch follows the process it was attached to, not its number: once that process has been
// reaped, its entry is no longer given (whatever holds the number later), and its end is still
// reported with its status where the kernel keeps it.
TEST(ExitWatch, AttachedWatchFollowsTheProcessNotItsNumber) {
  oak::testing::SpawnOptions options;
  options.pipe_stdin = true;
  auto client = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "exit:3"}, options);
  auto watch = ExitWatch::attach(client.pid());
  ASSERT_TRUE(watch) << watch.error().full_form();
  const auto entry = watch->entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->executable_path,
            std::filesystem::canonical(OAK_STANDIN_CLIENT_PATH).string());

  client.write_stdin("\n");
  ASSERT_EQ(client.wait(), 0x300);
  const auto reaped = watch->entry();
  ASSERT_TRUE(reaped) << reaped.error().full_form();
  EXPECT_FALSE(*reaped);
  if (exit_status_source() == ExitStatusSource::DescriptorAndZombie) {
    const WaitResult result = watch->wait();
    ASSERT_TRUE(result) << result.error().full_form();
    ASSERT_TRUE(std::holds_alternative<WaitStatus>(*result));
    EXPECT_EQ(std::get<WaitStatus>(*result).wait_status, 0x300);
  }
}

// A termination signal blocked in the waiting thread ends the wait; when the process has ended
// too, the end wins and the signal stays pending for later.
TEST(ExitWatch, TerminationSignalsComeIntoTheWait) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "process ended too" : "process running");
    oak::testing::SpawnOptions options;
    options.pipe_stdin = true;
    auto client = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "exit:2"}, options);
    if (ended) {
      client.write_stdin("\n");
      siginfo_t info = {};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(client.pid()), &info, WEXITED | WNOWAIT), 0);
    }
    WaitResult result;
    std::optional<int> left_pending;
    // Thread-directed, to a thread that blocks it: the rest of this process never sees it.
    std::thread([&] {
      block_termination_signals_here();
      ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
      auto watch = ExitWatch::attach(client.pid());
      ASSERT_TRUE(watch);
      result = watch->wait();
      left_pending = take_termination_signal();
    }).join();
    ASSERT_TRUE(result) << result.error().full_form();
    if (ended) {
      ASSERT_TRUE(std::holds_alternative<WaitStatus>(*result));
      EXPECT_EQ(std::get<WaitStatus>(*result).wait_status, 0x200);
      EXPECT_EQ(left_pending, SIGTERM);
    } else {
      ASSERT_TRUE(std::holds_alternative<TerminationSignal>(*result));
      EXPECT_EQ(std::get<TerminationSignal>(*result).number, SIGTERM);
      EXPECT_EQ(left_pending, std::nullopt);
    }
    EXPECT_TRUE(open_pidfds().empty());
  }
}

// In a child of its own, since the dispositions are the whole process's: whatever a launcher
// passed on (an ignored SIGCHLD and SIGUSR1, a blocked SIGSEGV and SIGCHLD) is undone; the stray
// signals are held for the watch, which hands each to its caller and waits on.
TEST(ExitWatch, TakeOverSignalsUndoesWhatWasInheritedAndStraySignalsComeIntoTheWait) {
  enum Failure { OK, DISPOSITION = 10, MASK, ATTACH, WAIT, STATUS, STRAYS, LEFT_PENDING };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGCHLD, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    sigset_t inherited;
    sigemptyset(&inherited);
    sigaddset(&inherited, SIGSEGV);
    sigaddset(&inherited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &inherited, nullptr);

    take_over_signals();
    struct sigaction chld = {}, usr1 = {}, ignored_pipe = {};
    sigaction(SIGCHLD, nullptr, &chld);
    sigaction(SIGUSR1, nullptr, &usr1);
    sigaction(SIGPIPE, nullptr, &ignored_pipe);
    if (chld.sa_handler != SIG_DFL || usr1.sa_handler != SIG_DFL ||
        ignored_pipe.sa_handler != SIG_IGN) {
      _exit(DISPOSITION);
    }
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGSEGV) || sigismember(&mask, SIGCHLD) ||
        !sigismember(&mask, SIGTERM) || !sigismember(&mask, SIGUSR1) ||
        !sigismember(&mask, SIGRTMAX)) {
      _exit(MASK);
    }

    // The watched process ends once the wait has handed both strays over.
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) _exit(ATTACH);
    const pid_t watched = fork();
    if (watched == 0) {
      char byte;
      close(gate[1]);
      while (read(gate[0], &byte, 1) != 0) {
      }
      _exit(3);
    }
    close(gate[0]);
    raise(SIGUSR1);
    raise(SIGRTMIN + 1);
    auto watch = ExitWatch::attach(watched);
    if (!watch) _exit(ATTACH);
    std::vector<int> strays;
    const auto result = watch->wait({}, [&](int signal) {
      strays.push_back(signal);
      if (strays.size() == 2) close(gate[1]);
    });
    if (!result) _exit(WAIT);
    const auto* status = std::get_if<WaitStatus>(&*result);
    if (status == nullptr || status->wait_status != 0x300) _exit(STATUS);
    if (strays != std::vector<int>{SIGUSR1, SIGRTMIN + 1}) _exit(STRAYS);
    raise(SIGALRM);
    if (take_stray_signal() != SIGALRM || take_stray_signal()) _exit(LEFT_PENDING);
    _exit(OK);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), OK);
}

// Installs a handler for one signal, without SA_RESTART, until destroyed.
class ScopedHandler {
 public:
  ScopedHandler(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(sigaction(signal_, &action, &previous_), 0);
  }
  ~ScopedHandler() { sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_ = {};
};

TEST(ExitWatch, WaitsOnThroughInterruptions) {
  static std::atomic<int> interruptions = 0;
  interruptions = 0;
  // poll is never restarted after a handler, whatever SA_RESTART says; it fails with EINTR.
  const ScopedHandler count(SIGUSR2, [](int) { ++interruptions; });

  oak::testing::SpawnOptions options;
  options.pipe_stdin = true;
  auto client = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "exit:3"}, options);
  BackgroundWatch watch(client.pid());
  ASSERT_NO_FATAL_FAILURE(watch.wait_until_registered());
  for (int round = 1; round <= 5; ++round) {
    ASSERT_NO_FATAL_FAILURE(watch.wait_until_blocked());
    ASSERT_EQ(pthread_kill(watch.native_handle(), SIGUSR2), 0);
    ASSERT_TRUE(eventually([&] { return interruptions == round; }));
  }
  client.write_stdin("\n");
  const WaitResult result = watch.join();
  EXPECT_EQ(client.wait(), 0x300);

  ASSERT_TRUE(result) << result.error().full_form();
  ASSERT_TRUE(std::holds_alternative<WaitStatus>(*result));
  EXPECT_EQ(std::get<WaitStatus>(*result).wait_status, 0x300);
}

// Drops CAP_SYS_PTRACE on the calling thread only (capabilities are per thread), so that the
// kernel's ptrace read check fails for another user's process even when the tests run as root.
void drop_ptrace_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// Such a zombie's /proc/<pid>/stat shows exit status 0 to us; taking it would turn a crash
// into a clean exit. With no parent reaping it, nothing else can tell, so the status is
// unavailable.
TEST(ExitWatch, DoesNotTrustAZombieItMayNotInspect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    raise(SIGKILL);
    _exit(2);
  }
  ASSERT_GT(child, 0);
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(info.si_code, CLD_KILLED);

  WaitResult result;
  std::thread([&] {
    drop_ptrace_capability();
    auto watch = ExitWatch::attach(child);
    ASSERT_TRUE(watch);
    result = watch->wait();
  }).join();
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, SIGKILL);

  ASSERT_TRUE(result) << result.error().full_form();
  EXPECT_TRUE(std::holds_alternative<ExitStatusUnavailable>(*result));
}

}  // namespace
}  // namespace oak::platform
