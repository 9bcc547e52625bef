/*
 * Checks what a process's /proc folder yields as a ProcessEntry for live, zombie and kernel
 * processes, and that a bare thread id yields none. Each test gets its entry through entry_of,
 * which opens the folder and then reads from it. Expected names go through cut_name where the
 * executable's name may exceed the kernel's limit.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/proc_linux.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace oak::platform {
namespace {

using oak::testing::Subprocess;

// The entry as the exit watch reads it: through the /proc folder of the process.
std::optional<ProcessEntry> entry_of(pid_t pid) {
  auto folder = open_proc_folder(pid);
  if (!folder) return std::nullopt;
  auto entry = read_process_entry(folder->get(), pid);
  EXPECT_TRUE(entry) << entry.error().full_form();
  // A read error has failed the test by now; the caller sees none, as for a missing process.
  return entry ? *entry : std::nullopt;
}

// Cuts by bytes: a 20-byte file name keeps its first 15, a shorter one stays whole.
std::string cut_name(const std::string& path) {
  return std::filesystem::path(path).filename().string().substr(0, PROCESS_NAME_LIMIT);
}

TEST(ProcessTable, FindsThisProcess) {
  const auto entry = entry_of(getpid());
  ASSERT_TRUE(entry);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(entry->executable_path, exe);
  EXPECT_FALSE(entry->kernel_thread);
  // The test binary's name is longer than what the kernel keeps.
  EXPECT_EQ(entry->name, cut_name(exe));
  EXPECT_EQ(PROCESS_NAME_LIMIT, 15u);
}

TEST(ProcessTable, ThreadIdIsNotAProcess) {
  std::promise<pid_t> thread_id;
  std::promise<void> done;
  std::thread thread([&] {
    thread_id.set_value(gettid());
    done.get_future().wait();
  });
  const pid_t tid = thread_id.get_future().get();
  // The kernel serves /proc/<tid> although no listing shows it.
  EXPECT_EQ(access(("/proc/" + std::to_string(tid) + "/status").c_str(), F_OK), 0);
  // EXPECT rather than ASSERT: returning early would destroy a joinable thread, which ends the
  // whole program.
  EXPECT_FALSE(entry_of(tid));
  done.set_value();
  thread.join();
}

TEST(ProcessTable, KernelThreadHasANameButNoPath) {
  // In a container's pid namespace, pid 2 can be an ordinary process.
  if (oak::testing::read_file("/proc/2/comm") != "kthreadd\n") {
    GTEST_SKIP() << "pid 2 is not kthreadd here";
  }
  const auto entry = entry_of(2);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->executable_path);
  EXPECT_EQ(entry->name, "kthreadd");
  EXPECT_TRUE(entry->kernel_thread);
}

TEST(ProcessTable, ZombieHasANameButNoPath) {
  auto child = Subprocess::start({OAK_STANDIN_CLIENT_PATH, "exit:0"});
  // Waits for the end without reaping, so the child stays a zombie.
  siginfo_t info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);

  const auto entry = entry_of(child.pid());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->executable_path);
  EXPECT_EQ(entry->name, cut_name(OAK_STANDIN_CLIENT_PATH));
  EXPECT_FALSE(entry->kernel_thread);
  // Reaps the zombie, whose status WNOWAIT left in place.
  EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTable, RemovedExecutableKeepsItsPath) {
  oak::testing::TempDir folder;
  // Canonical, since the kernel reports the executable with links resolved.
  const std::string copy = std::filesystem::canonical(folder.path()) / "wanderly";
  std::filesystem::copy_file(OAK_STANDIN_CLIENT_PATH, copy);
  auto client = Subprocess::start({copy, "sleep"});
  ASSERT_EQ(unlink(copy.c_str()), 0);

  const auto entry = entry_of(client.pid());
  ASSERT_TRUE(entry);
  // The kernel's exe link now ends in " (deleted)"; the entry must come without it.
  EXPECT_EQ(entry->executable_path, copy);
  EXPECT_EQ(entry->name, "wanderly");
}

}  // namespace
}  // namespace oak::platform
