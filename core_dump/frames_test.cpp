/*
 * Crashes a real client once and feeds shortened copies of its core to crashing_thread_frames,
 * which may fail on a cut copy but must give the known innermost frame for the full one.
 */
#include "core_dump/frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace oak::core_dump {
namespace {

using testing::SpawnOptions;
using testing::Subprocess;
using testing::TempDir;

// A core of the crashing client, cut at sizes from inside its notes to inside its memory: each
// unwinds without crashing or hanging, into frames or a reason. The whole core unwinds through
// render_frame.
TEST(Frames, CutCoresNeverBreakTheUnwinding) {
  TempDir folder;
  SpawnOptions options;
  // A core pattern of plain "core" is relative to the crashing process's working directory, so the
  // core lands in this folder and not beside the tests.
  options.working_directory = folder.path();
  Subprocess client =
      Subprocess::start({OAK_CRASHING_CLIENT_PATH, "--core-limit", "unlimited"}, options);
  const int status = client.wait();
  // WCOREDUMP means something only for a process ended by a signal, hence the order of the two
  // checks.
  ASSERT_TRUE(WIFSIGNALED(status) && WCOREDUMP(status));
  std::string core = folder / "core";
  // With core_uses_pid set the kernel appends the pid, as in "core.4242".
  if (!std::filesystem::exists(core)) core += "." + std::to_string(client.pid());
  if (!std::filesystem::exists(core)) GTEST_SKIP() << "this machine's core pattern is not \"core\"";
  const auto size = std::filesystem::file_size(core);
  // One deadline covers all the rounds together, not 30 seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::uintmax_t cut : {std::uintmax_t{64}, std::uintmax_t{1000}, std::uintmax_t{3000},
                                   std::uintmax_t{20000}, size / 2, size}) {
    SCOPED_TRACE(cut);
    // The copy is cut, never the core itself, because the next round needs it whole again.
    const std::string copy = folder / "cut";
    std::filesystem::copy_file(core, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(copy, cut);
    const UniqueFd file(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const auto frames = crashing_thread_frames(file.get(), OAK_CRASHING_CLIENT_PATH, deadline);
    // Only the full copy has a fixed result. A cut one may still yield some frames, and if it
    // fails, the error has to say something.
    if (cut == size) {
      ASSERT_TRUE(frames) << frames.error().full_form();
      EXPECT_EQ(frames->front().function, "render_frame");
      EXPECT_EQ(frames->front().module, "oak_crashing_client");
    } else if (!frames) {
      EXPECT_FALSE(frames.error().full_form().empty());
    }
  }
}

}  // namespace
}  // namespace oak::core_dump
