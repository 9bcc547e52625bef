/*
 * Runs a callable on a short-lived thread whose effective capabilities no longer bypass file
 * permissions.
 */
#include "tests/support/permissions.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace oak::testing {

void run_without_permission_override(const std::function<void()>& body) {
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // Each element holds 32 capabilities: CAP_FOWNER, number 3, is bit 3 of data[0].
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    // A failed assertion returns from the lambda, so body() is skipped.
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    body();
  });
  worker.join();
}

}  // namespace oak::testing
