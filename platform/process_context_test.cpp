#include "platform/process_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/file.h"
#include "platform/proc_linux.h"
#include "platform/proc_text_linux.h"
#include "tests/support/memory_cgroup.h"
#include "tests/support/subprocess.h"

namespace oak::platform {
namespace {

using namespace std::chrono_literals;
using oak::testing::MemoryCgroup;
using oak::testing::SpawnOptions;
using oak::testing::Subprocess;

std::chrono::nanoseconds clock_tick() {
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / sysconf(_SC_CLK_TCK);
}

TEST(ProcessContext, StartTimeOfThisProcess) {
  auto folder = open_proc_folder(getpid());
  ASSERT_TRUE(folder);
  const auto start = process_start_time(folder->get());
  const auto now = boottime_now();
  ASSERT_TRUE(start);
  EXPECT_GT(*start, 0ns);
  EXPECT_LE(*start, now);
  // This test binary started with this run, not before the machine's last hour.
  EXPECT_GT(*start, now - 1h);
}

TEST(ProcessContext, StartTimeOfAChildLiesBetweenTheReadingsAroundItsStart) {
  const auto before = boottime_now();
  Subprocess child = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "sleep"});
  auto folder = open_proc_folder(child.pid());
  ASSERT_TRUE(folder);
  const auto start = process_start_time(folder->get());
  const auto after = boottime_now();
  ASSERT_TRUE(start);
  // The kernel cuts the start to a whole clock tick.
  EXPECT_GE(*start, before - clock_tick());
  EXPECT_LE(*start, after);

  // Once reaped, the folder answers nothing, not another process's time.
  kill(child.pid(), SIGKILL);
  child.wait();
  EXPECT_FALSE(process_start_time(folder->get()));
}

// Whether this machine has a memory controller at all (the "memory" line of /proc/cgroups,
// enabled).
bool memory_controller_enabled() {
  const auto controllers = read_file_at(AT_FDCWD, "/proc/cgroups");
  if (!controllers) return false;
  std::string_view rest = *controllers;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("memory\t")) return line.ends_with("\t1");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

TEST(ProcessContext, CounterOfThisProcessesCgroupReadsANumber) {
  if (!memory_controller_enabled()) GTEST_SKIP() << "no memory controller on this machine";
  const auto cgroups = read_file_at(AT_FDCWD, "/proc/self/cgroup");
  ASSERT_TRUE(cgroups);
  if (!controller_cgroup_path(*cgroups, "memory") && unified_cgroup_path(*cgroups) == "/") {
    GTEST_SKIP() << "the root cgroup of cgroup v2 has no memory.events";
  }
  auto folder = open_proc_folder(getpid());
  ASSERT_TRUE(folder);
  const auto counter = open_oom_kill_counter(folder->get());
  ASSERT_TRUE(counter) << errno_text(counter.error());
  EXPECT_TRUE(read_oom_kill_count(counter->get()));
}

TEST(ProcessContext, NoCounterForAReapedProcess) {
  Subprocess child = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "exit:0"});
  auto folder = open_proc_folder(child.pid());
  ASSERT_TRUE(folder);
  child.wait();
  const auto counter = open_oom_kill_counter(folder->get());
  ASSERT_FALSE(counter);
  EXPECT_EQ(counter.error(), ESRCH);
}

// A stand-in client in a 64 MiB memory cgroup, waiting for a line before it starts to allocate,
// with the counter of its cgroup opened as the watchdog opens it.
class SmallCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MemoryCgroup::create(64u << 20);
    if (!made) GTEST_SKIP() << "no memory cgroup to make: " << made.error();
    cgroup_.emplace(std::move(*made));
    SpawnOptions options;
    options.pipe_stdin = true;
    client_ = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "allocate"}, options);
    ASSERT_TRUE(cgroup_->add(client_->pid()));
    auto folder = open_proc_folder(client_->pid());
    ASSERT_TRUE(folder);
    auto counter = open_oom_kill_counter(folder->get());
    ASSERT_TRUE(counter) << errno_text(counter.error());
    counter_ = std::move(*counter);
    before_ = read_oom_kill_count(counter_.get());
    ASSERT_TRUE(before_);
  }

  // Declared before the client, so that the client is killed and reaped before the cgroup goes.
  std::optional<MemoryCgroup> cgroup_;
  std::optional<Subprocess> client_;
  UniqueFd counter_;
  std::optional<std::uint64_t> before_;
};

TEST_F(SmallCgroup, OomKillerEndsTheClientAndTheCounterGoesUpByOne) {
  client_->write_stdin("\n");
  const int status = client_->wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(read_oom_kill_count(counter_.get()), *before_ + 1);

  // The descriptor outlives the process; once the cgroup is removed it answers nothing.
  client_.reset();
  cgroup_.reset();
  EXPECT_FALSE(read_oom_kill_count(counter_.get()));
}

TEST_F(SmallCgroup, KillNineLeavesTheCounterAsItWas) {
  ASSERT_EQ(kill(client_->pid(), SIGKILL), 0);
  const int status = client_->wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(read_oom_kill_count(counter_.get()), before_);
}

}  // namespace
}  // namespace oak::platform
