// Child processes for tests: the real oak_watchdog binary, the stand-in Wanderly client and
// the stand-in launcher.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::testing {

struct SpawnOptions {
  // "NAME=value" entries set in the child's environment, and names removed from it; the rest
  // is inherited.
  std::vector<std::string> set_env;
  std::vector<std::string> unset_env;
  // Working directory of the child; empty keeps the test's.
  std::string working_directory;
  // Gives the child a pipe as standard input, written with write_stdin / close_stdin;
  // otherwise its standard input is /dev/null.
  bool pipe_stdin = false;
  // Collects the child's standard output and error into files read back by wait(); otherwise
  // the child writes to the test's own.
  bool capture_output = false;
};

class Subprocess {
 public:
  // Starts argv[0] (a path, no PATH search; a relative one resolves in the working directory
  // given in the options) with the given arguments. The child has no descriptor above 2 and
  // starts with default signal dispositions and an empty signal mask, whatever the test
  // changed. Fails the test on error (pid() is then -1).
  static Subprocess start(std::vector<std::string> argv, SpawnOptions options = {});

  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  void write_stdin(std::string_view bytes);
  void close_stdin();
  // Reaps the child and returns its raw wait status; reads the captured output.
  int wait();
  // The captured output, complete once wait() has returned.
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }
  // The captured standard output so far, while the child still runs.
  std::string stdout_so_far() const;

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  bool running_ = false;  // started and not yet reaped; pid_ stays readable after wait()
  int stdin_fd_ = -1;
  std::string stdout_path_, stderr_path_, stdout_, stderr_;
};

}  // namespace oak::testing
