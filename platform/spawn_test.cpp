#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/support/launcher_record.h"
#include "tests/support/temp_dir.h"

namespace oak::platform {
namespace {

using oak::testing::LauncherRecord;
using oak::testing::read_launcher_records;
using oak::testing::ScopedEnv;
using oak::testing::ScopedWorkingDirectory;
using oak::testing::TempDir;

// The stand-in launcher's record of one start through spawn_detached. Only the test reaps the
// child: the watchdog never waits for the launcher.
std::optional<LauncherRecord> spawn_and_record(const std::string& executable,
                                               const std::vector<std::string>& arguments) {
  TempDir folder;
  const std::string record_path = folder / "record";
  // Must be set before the spawn: the child is executed with this process's environ.
  const ScopedEnv record("OAK_STANDIN_RECORD", record_path);
  const auto pid = spawn_detached(executable, arguments);
  if (!pid) {
    ADD_FAILURE() << "spawn_detached failed: errno " << pid.error();
    return std::nullopt;
  }
  // Starts at -1 so that a failed waitpid cannot pass for a clean exit. The wait also comes before
  // the read, so the child has finished writing its record.
  int status = -1;
  EXPECT_EQ(waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(status, 0);
  auto records = read_launcher_records(record_path);
  if (records.size() != 1) {
    ADD_FAILURE() << records.size() << " records";
    return std::nullopt;
  }
  return records.front();
}

// What this process changes before it spawns, restored afterwards: an ignored SIGPIPE (as the
// watchdog has), a blocked signal and a descriptor without close-on-exec.
class InheritableState {
 public:
  InheritableState() {
    struct sigaction ignore = {};
    // An ignored signal stays ignored across exec, while a handler would be reset, so SIG_IGN is
    // the disposition that could reach the child.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_pipe_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // The forked child starts with the calling thread's mask, and exec keeps it.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
    leaky_.reset(open("/dev/zero", O_RDONLY));
  }
  ~InheritableState() {
    sigaction(SIGPIPE, &previous_pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
  int leaky_fd() const { return leaky_.get(); }

 private:
  struct sigaction previous_pipe_ = {};
  // Filled in by the constructor's pthread_sigmask call, which the destructor relies on.
  sigset_t previous_mask_;
  UniqueFd leaky_;
};

TEST(Spawn, ChildGetsArgumentsNullStreamsAndACleanSlate) {
  const InheritableState state;
  // A failed open gives -1, and 0 to 2 would be replaced by the child's null streams; from 3 up,
  // the descriptor really tests the close-on-exec marking.
  ASSERT_GE(state.leaky_fd(), 3);
  ASSERT_FALSE(fcntl(state.leaky_fd(), F_GETFD) & FD_CLOEXEC);

  // A space, an empty string and a line break each have to arrive inside one argv entry, unsplit
  // and undropped.
  const std::vector<std::string> arguments = {"--crash-report-with-attachment",
                                              "/data/crash-reports/a b.json", "", "line\nbreak"};
  const auto record = spawn_and_record(OAK_STANDIN_LAUNCHER_PATH, arguments);
  ASSERT_TRUE(record);
  std::vector<std::string> expected_argv = {OAK_STANDIN_LAUNCHER_PATH};
  expected_argv.insert(expected_argv.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(record->argv, expected_argv);
  EXPECT_EQ(record->stdin_target, "/dev/null");
  EXPECT_EQ(record->stdout_target, "/dev/null");
  EXPECT_EQ(record->stderr_target, "/dev/null");
  EXPECT_EQ(record->other_fds, std::vector<std::string>());
  EXPECT_EQ(record->sigpipe, "default");
  EXPECT_EQ(record->sigmask, "empty");
}

TEST(Spawn, RelativePathResolvesAgainstTheWorkingDirectory) {
  TempDir folder;
  // copy_file carries the permission bits over, so the copy can be executed.
  std::filesystem::copy_file(OAK_STANDIN_LAUNCHER_PATH, folder / "oak-launcher-here");
  // Declared outside the block so that the record outlives the changed working directory.
  std::optional<LauncherRecord> record;
  {
    const ScopedWorkingDirectory here(folder.path());
    // A bare name with no PATH search: found only because it is in the working directory.
    record = spawn_and_record("oak-launcher-here", {"--flag"});
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->argv, (std::vector<std::string>{"oak-launcher-here", "--flag"}));
}

TEST(Spawn, FailsWithTheErrnoOfTheStart) {
  TempDir folder;
  oak::testing::write_file(folder / "not-executable", "#!/bin/sh\n");
  // Without any execute bit the exec gives EACCES, even for root.
  ASSERT_EQ(chmod((folder / "not-executable").c_str(), 0644), 0);
  const ScopedWorkingDirectory here(folder.path());
  const struct {
    std::string executable;
    int error;
  } cases[] = {
      {folder / "missing", ENOENT},
      // On PATH, but not in the working directory: there is no PATH search.
      {"sh", ENOENT},
      {"not-executable", EACCES},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.executable);
    // Neither errno is EAGAIN or ENOMEM, so start_child returns after its first try; the failed
    // child is already reaped there, which leaves nothing to wait for here.
    const auto pid = spawn_detached(row.executable, {});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), row.error);
  }
}

}  // namespace
}  // namespace oak::platform
