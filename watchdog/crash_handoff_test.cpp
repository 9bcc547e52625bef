#include "watchdog/crash_handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace oak::watchdog {
namespace {

using oak::testing::read_file;
using oak::testing::ScopedEnv;
using oak::testing::TempDir;

TEST(CrashAttachment, FileNameFilter) {
  struct Case {
    std::string_view session_id, file_name;
  };
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000.json"},
      {"a_b/../c", "abc.json"},
      {"", "unknown.json"},
      {"_./ \t", "unknown.json"},
      {"caf\xC3\xA9-1", "caf-1.json"},
      {"..", "unknown.json"},
      {"ABC-xyz-09", "ABC-xyz-09.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_id);
    EXPECT_EQ(attachment_file_name(c.session_id), c.file_name);
  }
}

TEST(CrashAttachment, ExactBytes) {
  const CrashAttachment attachment{"a_b/../c", "1.2 \"beta\"\\\t\x01 \xC3\xA9",
                                   "signal SIGSEGV (core dumped)", 1714558830, 4242};
  EXPECT_EQ(attachment_text(attachment),
            "{\n"
            "  \"session_id\": \"a_b/../c\",\n"
            "  \"wanderly_version\": \"1.2 \\\"beta\\\"\\\\\\t\\u0001 \xC3\xA9\",\n"
            "  \"exit_code\": \"signal SIGSEGV (core dumped)\",\n"
            "  \"crashed_at\": 1714558830,\n"
            "  \"pid\": 4242\n"
            "}");
}

TEST(CrashAttachment, WrittenUnderTheDataDirectoryAndReplaced) {
  TempDir dir;
  ScopedEnv data_dir("OAK_LAUNCHER_DATA_DIR", dir / "data");
  CrashAttachment attachment{"s-1", "0.9", "exit 3", 1, 7};
  const auto first = write_crash_attachment(attachment);
  ASSERT_TRUE(first) << first.error().full_form();
  EXPECT_EQ(*first, dir / "data/crash-reports/s-1.json");

  attachment.exit_code = "signal SIGKILL";
  const auto second = write_crash_attachment(attachment);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*first), *attachment_text(attachment));
}

TEST(CrashAttachment, FolderThatIsAFile) {
  TempDir dir;
  ScopedEnv data_dir("OAK_LAUNCHER_DATA_DIR", dir.path());
  oak::testing::write_file(dir / "crash-reports", "not a folder");
  const auto written = write_crash_attachment({"s", "v", "exit 1", 0, 1});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().short_form(), "Cannot create " + (dir / "crash-reports"));
  EXPECT_EQ(written.error().causes().size(), 1u);
}

TEST(CrashAttachment, MissingLauncher) {
  const auto started = reopen_launcher("/nonexistent/launcher", "/tmp/a.json");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full_form(),
            "Cannot start /nonexistent/launcher: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace oak::watchdog
