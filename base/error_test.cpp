#include "base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace oak {
namespace {

TEST(Error, ShortAndFullForms) {
  Error inner("Permission denied (os error 13)");
  Error outer = inner.wrap("Failed to read config.json").wrap("outermost");
  EXPECT_EQ(outer.short_form(), "outermost");
  EXPECT_EQ(outer.full_form(),
            "outermost: Failed to read config.json: Permission denied (os error 13)");
  EXPECT_EQ(Error("alone").full_form(), "alone");
}

TEST(Error, OperatingSystemForms) {
  struct Case {
    const char* call;  // none for from_errno
    int code;
    const char* text;
  } const cases[] = {
      {nullptr, ENOENT, "No such file or directory (os error 2)"},
      {nullptr, EACCES, "Permission denied (os error 13)"},
      {"pidfd_open", EMFILE, "pidfd_open: Too many open files (os error 24)"},
      {"pidfd_open", EPERM, "pidfd_open: Operation not permitted (os error 1)"},
      {"pidfd_send_signal", ENOSYS, "pidfd_send_signal: Function not implemented (os error 38)"},
      {"poll", EINTR, "poll: Interrupted system call (os error 4)"},
      // No description in the C library: its number stands in, and the form holds.
      {"ioctl", 4095, "ioctl: Unknown error 4095 (os error 4095)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Error error = c.call ? Error::from_syscall(c.call, c.code) : Error::from_errno(c.code);
    EXPECT_EQ(error.full_form(), c.text);
    // The code is kept for callers that branch on it, also under a context.
    EXPECT_EQ(error.os_error(), c.code);
    EXPECT_EQ(error.wrap("Cannot watch process 7").os_error(), c.code);
  }
  EXPECT_EQ(Error("no call failed").os_error(), 0);
}

}  // namespace
}  // namespace oak
