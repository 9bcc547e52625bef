/*
 * Drives FramesRunner::run from outside and checks the answer or the failure it hands back. One
 * test crashes a real client process: it probes the client while it still runs, shapes what lies
 * where its core would be, lets it crash, and only then asks the real helper about it. The other
 * starts a helper that misbehaves on demand, so that the ways a run can fail are told apart by
 * kind and text. The order in the first test matters, because the probe's working directory cannot
 * be read once the client has ended.
 */
#include "watchdog/frames_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/file.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_core.h"

namespace oak::watchdog {
namespace {

using testing::ScopedEnv;
using testing::SpawnOptions;
using testing::Subprocess;
using testing::TempDir;

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where this machine's kernel writes a core of `pid` in `folder`, or why the crash tests cannot
// run here.
std::expected<std::string, std::string> core_path_here(const std::string& folder, pid_t pid) {
  const auto pattern = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_pattern");
  const auto uses_pid = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_uses_pid");
  if (!pattern || !uses_pid) return std::unexpected("the core pattern cannot be read");
  // The kernel ends the file with a newline, so the comparison includes it. A pipe or a pattern
  // with a folder or specifiers is refused, since the core would then not be at the path built
  // below.
  if (*pattern != "core\n") {
    return std::unexpected("this machine's core pattern is " + *pattern +
                           "; these tests need the plain file pattern \"core\"");
  }
  // For folder /tmp/a and pid 4242 this gives /tmp/a/core.4242 when core_uses_pid starts with 1,
  // and /tmp/a/core otherwise.
  return folder + "/core" + (uses_pid->starts_with('1') ? "." + std::to_string(pid) : "");
}

TEST(FramesRunner, RealCrashes) {
  const FramesRunner runner = FramesRunner::open(OAK_CRASH_FRAMES_PATH);
  struct Case {
    const char* name;
    rlim_t core_limit;
    // Shapes the game's folder once the game runs: what stands where its core would be.
    std::function<void(const std::string& core, pid_t pid, std::int64_t start_ns)> setup;
    // The end's core bit is taken as set, so that the helper looks at what stands there although
    // the kernel wrote nothing.
    bool claim_core_bit;
    std::string_view reason;  // empty: a core with frames
  };
  const Case cases[] = {
      {"core allowed", RLIM_INFINITY, nullptr, false, ""},
      {"core limit 0", 0, nullptr, false, "no core: the game's core size limit is 0"},
      {"stale core of another pid", 0,
       [](const std::string& core, pid_t, std::int64_t) {
         // Pid 1 is taken by init, so it can never be the client's.
         testing::write_tiny_core(core, testing::core_of(1));
       },
       true, "the core of pid 1, not of the game's pid"},
      {"core older than the game", 0,
       [](const std::string& core, pid_t pid, std::int64_t start_ns) {
         testing::write_tiny_core(core, testing::core_of(pid));
         // Back-dated after the write, which would set the time anew. The division drops the
         // fraction: a start at 1000.9 s gives 940 s.
         const timespec before = {static_cast<time_t>(start_ns / 1'000'000'000) - 60, 0};
         const timespec times[] = {before, before};
         ASSERT_EQ(::utimensat(AT_FDCWD, core.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
       },
       true, "written before the game started"},
      // A link to what would pass for the game's core is never followed. (With a core allowed,
      // the kernel replaces the link with the real core.)
      {"link where the core would be", 0,
       [](const std::string& core, pid_t pid, std::int64_t) {
         // The link's target carries the right pid, so only the link itself can be the ground for
         // refusal.
         testing::write_tiny_core(core + ".elsewhere", testing::core_of(pid));
         ASSERT_EQ(::symlink((core + ".elsewhere").c_str(), core.c_str()), 0);
       },
       true, "a symbolic link"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir folder;
    // Taken before the client starts, so that a core it writes does not look older than the game.
    const std::int64_t start_ns = wall_clock_ns();
    SpawnOptions options;
    options.working_directory = folder.path();
    options.pipe_stdin = true;
    Subprocess client = Subprocess::start({OAK_CRASHING_CLIENT_PATH, "--wait-stdin"}, options);
    // Only the soft limit varies. Limits survive an exec, so it does not matter whether the
    // client's program is in place yet.
    const rlimit limit = {item.core_limit, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(client.pid(), RLIMIT_CORE, &limit, nullptr), 0);
    // The watch begins once the client runs its own program.
    std::expected<GameProbe, int> game;
    // Until the exec, the exe link still names the program that spawned the client. Tries for
    // about 5 s.
    for (int tries = 0; tries < 500; ++tries) {
      game = probe_game(client.pid());
      if (game && game->executable == OAK_CRASHING_CLIENT_PATH) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(game);
    ASSERT_EQ(game->core_limit, item.core_limit);
    ASSERT_TRUE(game->working_directory);
    // Built from the probed folder, whose symbolic links are already resolved, so that the path
    // can equal the one the helper reports.
    const auto core = core_path_here(*game->working_directory, client.pid());
    if (!core) GTEST_SKIP() << core.error();
    if (item.setup) item.setup(*core, client.pid(), start_ns);
    client.write_stdin("\n");
    const int status = client.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGSEGV);

    const auto outcome =
        runner.run(*game, start_ns, SIGSEGV, WCOREDUMP(status) || item.claim_core_bit);
    ASSERT_TRUE(outcome) << outcome.error().why;
    if (item.reason.empty()) {
      EXPECT_EQ(outcome->core_dump, *core);
      ASSERT_GE(outcome->crash_frames.size(), 2u);
      for (std::size_t index = 0; index < 2; ++index) {
        const auto& frame = outcome->crash_frames[index];
        EXPECT_EQ(frame.function, index == 0 ? "render_frame" : "worker");
        EXPECT_EQ(frame.module, "oak_crashing_client");
        EXPECT_TRUE(frame.build_id && frame.build_id->size() == 40);
      }
    } else {
      EXPECT_EQ(outcome->core_dump, std::nullopt);
      EXPECT_TRUE(outcome->crash_frames.empty());
      ASSERT_TRUE(outcome->reason);
      EXPECT_NE(outcome->reason->find(item.reason), std::string::npos) << *outcome->reason;
    }
  }
}

TEST(FramesRunner, NoFramesAndWhy) {
  GameProbe game;
  game.pid = 4242;
  game.comm = "Wanderly";
  struct Case {
    const char* mode;
    FramesFailure kind;
    std::string_view why;
  };
  // A flood is a broken answer and not a timeout: run stops reading past the size limit and kills
  // the helper, then checks the size before it blames the bound.
  const Case cases[] = {
      {"hang", FramesFailure::TimedOut, "did not answer within 1.5 s"},
      {"garbage", FramesFailure::BrokenAnswer, "broken answer"},
      {"flood", FramesFailure::BrokenAnswer, "more than an answer can hold"},
      {"crash", FramesFailure::Crashed, "ended by"},
      {"status", FramesFailure::Crashed, "ended with status 3"},
  };
  const FramesRunner runner = FramesRunner::open(OAK_FRAMES_HELPER_STANDIN_PATH);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.mode);
    const ScopedEnv mode("OAK_FRAMES_STANDIN", item.mode);
    const auto outcome = runner.run(game, 0, SIGSEGV, true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, item.kind);
    EXPECT_NE(outcome.error().why.find(item.why), std::string::npos) << outcome.error().why;
  }
  // Opening a missing helper keeps the error inside the runner, and run returns it before anything
  // is started.
  const auto missing = FramesRunner::open("/nonexistent/oak_crash_frames").run(game, 0, 11, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FramesFailure::NotAvailable);
}

}  // namespace
}  // namespace oak::watchdog
