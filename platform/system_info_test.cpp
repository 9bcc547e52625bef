#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <thread>

namespace oak::platform {
namespace {

TEST(SystemInfo, ProcessorsOnline) {
  const auto count = processors_online();
  ASSERT_TRUE(count.has_value()) << errno_text(count.error());
  EXPECT_GE(*count, 1);
  // This process can run on no more processors than are online.
  EXPECT_LE(static_cast<long>(std::thread::hardware_concurrency()), *count);
}

TEST(SystemInfo, NamesMatchTheRunningSystem) {
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  EXPECT_EQ(ARCH_NAME, system.machine);
  EXPECT_EQ(OS_NAME, std::string_view(system.sysname) == "Linux" ? "linux" : "macos");
}

}  // namespace
}  // namespace oak::platform
