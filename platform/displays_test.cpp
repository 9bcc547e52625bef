/*
 * Tests the conversion of display numbers by table, and the sysfs reading against folder trees
 * built in a temporary directory, so that those results do not depend on the machine's screens.
 * Only the last test reads the real tree, and it therefore checks just what must hold for whatever
 * number of displays it finds.
 */
#include "platform/displays.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/support/temp_dir.h"

namespace oak::platform {
namespace {

using oak::testing::TempDir;
using oak::testing::write_file;

TEST(Displays, DescribeDisplay) {
  constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
  const struct {
    const char* name;
    double width;
    double height;
    std::uint64_t mode_width;
    std::uint32_t expected_width;
    std::uint32_t expected_height;
    float expected_ratio;
  } cases[] = {
      {"retina", 1440, 900, 2880, 1440, 900, 2.0f},
      {"one to one", 1920, 1080, 1920, 1920, 1080, 1.0f},
      {"fractional points are cut", 1279.9, 719.5, 2560, 1279, 719, 2560.0f / 1279.9f},
      {"negative bounds are 0", -10, -1, 0, 0, 0, 0.0f},
      {"bounds beyond 32 bits saturate", 1e12, 5e9, 1, MAX, MAX, 1.0f / 1e12f},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const DisplayDescription display =
        describe_display(row.width, row.height, row.mode_width, true);
    EXPECT_EQ(display.width, row.expected_width);
    EXPECT_EQ(display.height, row.expected_height);
    // Exact equality works because the table divides single-precision values just as
    // describe_display does; a ratio computed in double precision and then rounded could differ in
    // the last bit.
    EXPECT_EQ(display.pixel_ratio, row.expected_ratio);
    EXPECT_TRUE(display.is_main);
  }
  // A display 0 points wide has no finite ratio.
  EXPECT_TRUE(std::isinf(describe_display(0, 900, 2880, false).pixel_ratio));
  // In floating point 0/0 is not-a-number while 2880/0 is infinite, so the two zero-width cases
  // need different checks.
  EXPECT_TRUE(std::isnan(describe_display(0, 0, 0, false).pixel_ratio));
  EXPECT_EQ(describe_display(std::nan(""), 1, 1, false).width, 0u);
}

// Lays out one output the way active_displays reads it: a folder with a "status" and a "modes"
// file. The name is not checked, so tests can also plant names that must be ignored.
void make_output(const TempDir& root, const std::string& name, std::string_view status,
                 std::string_view modes) {
  std::filesystem::create_directories(root / name);
  write_file(root / name + "/status", status);
  write_file(root / name + "/modes", modes);
}

TEST(Displays, ConnectedOutputsOfAFakeDrmTree) {
  TempDir root;
  std::filesystem::create_directories(root / "card0");
  std::filesystem::create_directories(root / "renderD128");
  write_file(root / "version", "drm 1.1.0 20060810\n");
  make_output(root, "card0-eDP-1", "connected\n", "2560x1600\n1920x1080\n1280x720\n");
  make_output(root, "card0-HDMI-A-1", "disconnected\n", "");
  make_output(root, "card0-DP-1", "connected\n", "");  // connected, but no mode to show
  make_output(root, "card1-DP-2", "connected\n", "1920x1080i\n1280x720\n");
  // Only the exact word "connected" counts, so this output is left out although it lists a mode.
  make_output(root, "card1-DP-3", "unknown\n", "1024x768\n");
  make_output(root, "cardX-DP-4", "connected\n", "800x600\n");  // not a connector name
  make_output(root, "card2-", "connected\n", "800x600\n");

  const auto displays = active_displays(root.path());
  ASSERT_TRUE(displays.has_value()) << errno_text(displays.error());
  // In byte order card0-DP-1 comes first, since capitals sort before small letters, but it has no
  // mode; card0-eDP-1 is thus the first accepted and becomes the main display. Of each modes file
  // only the first line counts, and "1920x1080i" yields a height of 1080.
  const std::vector<DisplayDescription> expected = {
      {.width = 2560, .height = 1600, .pixel_ratio = 1.0f, .is_main = true},
      {.width = 1920, .height = 1080, .pixel_ratio = 1.0f, .is_main = false},
  };
  EXPECT_EQ(*displays, expected);
}

TEST(Displays, AtMostSixteen) {
  TempDir root;
  for (int i = 0; i < 20; ++i) {
    // The number is padded to two digits because names sort as text: unpadded, "10" would come
    // before "2" and the widths would no longer follow the index.
    make_output(root, fmt::format("card0-DP-{:02}", i), "connected\n",
                fmt::format("{}x{}\n", 1000 + i, 700 + i));
  }
  const auto displays = active_displays(root.path());
  ASSERT_TRUE(displays.has_value()) << errno_text(displays.error());
  ASSERT_EQ(displays->size(), MAX_DISPLAYS);
  EXPECT_EQ(displays->front().width, 1000u);
  // Indexes 0 to 15 fill the 16 places, so the last width is 1000 + 15; the outputs numbered 16 to
  // 19 are cut off.
  EXPECT_EQ(displays->back().width, 1015u);
}

TEST(Displays, MissingAndUnreadableRoots) {
  TempDir root;
  // No DRM subsystem at all, or one without outputs: no display.
  for (const std::string& path : {root / "no-drm", root.path()}) {
    SCOPED_TRACE(path);
    const auto displays = active_displays(path);
    ASSERT_TRUE(displays.has_value()) << errno_text(displays.error());
    EXPECT_TRUE(displays->empty());
  }
  // A regular file can be opened but is no folder, so O_DIRECTORY makes the open fail with
  // ENOTDIR. Unlike a missing root, this is reported as an error.
  write_file(root / "drm", "not a folder");
  const auto displays = active_displays(root / "drm");
  ASSERT_FALSE(displays.has_value());
  EXPECT_EQ(displays.error(), ENOTDIR);
}

TEST(Displays, RealProbe) {
  const auto displays = active_displays();
  ASSERT_TRUE(displays.has_value()) << errno_text(displays.error());
  if (!std::filesystem::exists(SYSFS_DRM_ROOT)) {
    EXPECT_TRUE(displays->empty());
  }
  for (std::size_t i = 0; i < displays->size(); ++i) {
    // The main display is the first in the list, so there is exactly one unless the list is empty.
    EXPECT_EQ((*displays)[i].is_main, i == 0);
    EXPECT_GT((*displays)[i].width, 0u);
    EXPECT_EQ((*displays)[i].pixel_ratio, 1.0f);
  }
}

}  // namespace
}  // namespace oak::platform
