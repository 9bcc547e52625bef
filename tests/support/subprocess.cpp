/*
 * Starts a program with posix_spawn, feeds it through an optional pipe and collects its output in
 * temporary files. start() prepares the file actions, signal attributes and environment first and
 * sets pid_ and running_ only after the spawn has succeeded, so an early return leaves the
 * destructor no child to kill. wait() reaps the child, clears running_ and then loads the files.
 * The destructor relies on the same fields to end a child nobody waited for and to delete the
 * files.
 */
#include "tests/support/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/fd.h"
#include "tests/support/spawn_handles.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace oak::testing {
namespace {

// An entry without '=' is returned whole, because substr accepts npos as a length. The result is a
// view into `entry` and must not outlive it.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The current environment with the options' changes applied.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  // A name in either list drops the inherited entry. Without this a set_env value would sit behind
  // the old one, and getenv in the child would find the old one first.
  auto changed = [&](std::string_view name) {
    return std::ranges::find(options.unset_env, name) != options.unset_env.end() ||
           std::ranges::any_of(options.set_env, [&](const std::string& entry) {
             return variable_name(entry) == name;
           });
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!changed(variable_name(*entry))) environment.emplace_back(*entry);
  }
  for (const std::string& entry : options.set_env) {
    // unset_env wins: a name in both lists ends up absent from the child.
    if (std::ranges::find(options.unset_env, variable_name(entry)) == options.unset_env.end()) {
      environment.push_back(entry);
    }
  }
  return environment;
}

// The result borrows the strings' buffers, so `strings` must stay alive and unchanged while it is
// used. The final null ends the array, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A new empty file for captured output; fills in `path`.
UniqueFd capture_file(std::string& path) {
  const char* base = getenv("TMPDIR");
  // mkostemp replaces the X's in place, so `path` then holds the real name. An empty TMPDIR counts
  // as unset.
  path = std::string(base && *base ? base : "/tmp") + "/oak-subprocess-XXXXXX";
  UniqueFd file(mkostemp(path.data(), O_CLOEXEC));
  if (!file.valid()) ADD_FAILURE() << "mkostemp failed: " << strerror(errno);
  return file;
}

}  // namespace

Subprocess Subprocess::start(std::vector<std::string> argv, SpawnOptions options) {
  Subprocess process;
  if (argv.empty()) {
    ADD_FAILURE() << "Subprocess::start without a program";
    return process;
  }
  SpawnFileActions actions;
  UniqueFd stdin_read;
  if (options.pipe_stdin) {
    int ends[2];
    // Both ends are close-on-exec, because a stray copy of the write end in any child would keep
    // the reader from seeing end of input. The dup2 copy at 0 does not inherit the flag.
    if (pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed: " << strerror(errno);
      return process;
    }
    stdin_read.reset(ends[0]);
    // Stored at once, so that the destructor closes it if a later step fails.
    process.stdin_fd_ = ends[1];
    posix_spawn_file_actions_adddup2(actions.get(), stdin_read.get(), 0);
  } else {
    // Never the terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  UniqueFd stdout_file, stderr_file;
  if (options.capture_output) {
    // The paths go straight into `process`, so if only one file can be created, its destructor
    // still deletes that one.
    stdout_file = capture_file(process.stdout_path_);
    stderr_file = capture_file(process.stderr_path_);
    if (!stdout_file.valid() || !stderr_file.valid()) return process;
    posix_spawn_file_actions_adddup2(actions.get(), stdout_file.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), stderr_file.get(), 2);
  }
  // File actions run in the order they were added. The dup2 actions must stay ahead of the
  // closefrom action, which closes the descriptors they copy from.
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str());
  }
  // The child sees only its standard streams, whatever a test holds open, and starts with
  // default signal dispositions and nothing blocked, whatever a test changed.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  SpawnAttributes attributes;
  if (reset_child_signals(attributes) != 0) {
    ADD_FAILURE() << "cannot set up the child's signals";
    return process;
  }

  // These vectors own the text that the pointer arrays refer to, so they have to live until
  // posix_spawn returns.
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> environment_pointers = pointers(environment);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  const int error = posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(),
                                argv_pointers.data(), environment_pointers.data());
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(error);
    return process;
  }
  process.pid_ = pid;
  process.running_ = true;
  return process;
}

// The source is left with -1, false and empty paths, so its destructor kills, closes and deletes
// nothing. A plain move would not promise empty path strings.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      running_(std::exchange(other.running_, false)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_path_(std::exchange(other.stdout_path_, {})),
      stderr_path_(std::exchange(other.stderr_path_, {})),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this == &other) return *this;
  // The previous child, if any, ends with `previous`.
  Subprocess previous(std::move(*this));
  // The move above has emptied this object, so these assignments overwrite nothing that still
  // needs releasing.
  pid_ = std::exchange(other.pid_, -1);
  running_ = std::exchange(other.running_, false);
  stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  stdout_path_ = std::exchange(other.stdout_path_, {});
  stderr_path_ = std::exchange(other.stderr_path_, {});
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  return *this;
}

Subprocess::~Subprocess() {
  close_stdin();
  if (running_) {
    kill(pid_, SIGKILL);
    // Retried after an interrupting signal; otherwise the killed child could stay behind as a
    // zombie.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!stdout_path_.empty()) unlink(stdout_path_.c_str());
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

void Subprocess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    ADD_FAILURE() << "write_stdin without a standard input pipe";
    return;
  }
  // A child that has already closed its end must fail the test, not kill the whole test
  // process with SIGPIPE: block the signal for this write and take back one that it raised.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const auto written = write_all(stdin_fd_, bytes);
  if (!written) {
    const timespec no_wait = {};
    // The zero timeout makes this return at once when no SIGPIPE is pending, as after a different
    // write error.
    sigtimedwait(&pipe_only, nullptr, &no_wait);
    ADD_FAILURE() << "cannot write to the standard input of " << pid_ << ": "
                  << written.error().message();
  }
  // Restores the earlier mask instead of unblocking, since the caller may have had SIGPIPE blocked
  // already. It must follow sigtimedwait, or the pending signal would be delivered here.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The field is cleared before closing, so repeated calls never close a descriptor number that has
// since been reused.
void Subprocess::close_stdin() { UniqueFd(std::exchange(stdin_fd_, -1)).reset(); }

// The pipe is closed only after the child has ended, so a child that reads to end of input needs
// close_stdin() first, or this blocks. The status is raw: on Linux, exit code 3 comes back as 768.
int Subprocess::wait() {
  if (!running_) {
    ADD_FAILURE() << "Subprocess::wait without a running child";
    return -1;
  }
  int status = -1;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << strerror(errno);
      return -1;
    }
  }
  // Once reaped, the pid may be given to another process, so the destructor must no longer signal
  // it.
  running_ = false;
  close_stdin();
  if (!stdout_path_.empty()) stdout_ = read_file(stdout_path_);
  if (!stderr_path_.empty()) stderr_ = read_file(stderr_path_);
  return status;
}

// Reads the whole file again on each call and leaves stdout_ untouched; without capture the result
// is empty.
std::string Subprocess::stdout_so_far() const {
  return stdout_path_.empty() ? std::string() : read_file(stdout_path_);
}

}  // namespace oak::testing
