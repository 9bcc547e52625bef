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
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno_name(ESRCH).full_form(), "ESRCH: No such process");
  EXPECT_EQ(Error::from_errno_name(EINVAL).full_form(), "EINVAL: Invalid argument");
  EXPECT_EQ(Error::from_errno(EACCES).full_form(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace oak
