/*
 * Pins down the crash attachment from its file name and exact bytes to the folders it is written
 * into, then the launcher's start failure and the texts for each way a report can end. The file
 * tests work on real folders under a TempDir, so the expected messages carry the operating
 * system's own error texts and numbers. Expected JSON is spelled out byte for byte where the
 * format matters, and compared with attachment_text where only the writing is under test.
 */
#include "watchdog/crash_handoff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "crash/attachment.h"
#include "tests/support/temp_dir.h"

namespace oak::watchdog {
namespace {

using crash::attachment_file_name;
using crash::attachment_text;
using oak::testing::read_file;
using oak::testing::ScopedEnv;
using oak::testing::TempDir;
using platform::ExitStatus;

// The record of a crash as the attachment shows it.
CrashRecord attachment_record(std::string session_id, std::string wanderly_version, ExitStatus exit,
                              std::int64_t crashed_at, std::uint32_t pid,
                              crash::CrashContext context = {}) {
  // The event, core dump and frames are not set here; ExactBytes fills them in later to see how
  // the text grows.
  return {.session_id = std::move(session_id),
          .wanderly_version = std::move(wanderly_version),
          .pid = pid,
          .exit = exit,
          .woke_at = std::chrono::system_clock::time_point(std::chrono::seconds(crashed_at)),
          .context = context};
}

// ASCII letters, digits and hyphens survive and everything else is dropped, so a session id cannot
// lead out of the crash-reports folder: "a_b/../c" loses its underscore, slashes and dots and
// becomes "abc". An id with nothing left falls back to "unknown". The two bytes of a UTF-8 "é" are
// both dropped.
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

// The launcher reads this text, so member order, indentation and escaping are all fixed here. The
// session id appears unfiltered, since only the file name is reduced. In the version, the quotes,
// backslash, tab and control byte 0x01 are escaped while the UTF-8 "é" passes through as it is.
// With no event set, the event members are absent, but core_dump is still written as null.
TEST(CrashAttachment, ExactBytes) {
  CrashRecord attachment =
      attachment_record("a_b/../c", "1.2 \"beta\"\\\t\x01 \xC3\xA9",
                        ExitStatus::signaled(SIGSEGV, true), 1714558830, 4242, {8043000, false});
  EXPECT_EQ(attachment_text(attachment),
            "{\n"
            "  \"session_id\": \"a_b/../c\",\n"
            "  \"wanderly_version\": \"1.2 \\\"beta\\\"\\\\\\t\\u0001 \xC3\xA9\",\n"
            "  \"exit_code\": \"signal SIGSEGV (core dumped)\",\n"
            "  \"crashed_at\": 1714558830,\n"
            "  \"pid\": 4242,\n"
            "  \"wanderly_run_ms\": 8043000,\n"
            "  \"oom_killed\": false,\n"
            "  \"core_dump\": null\n"
            "}");
  // A run time that is unknown is left out; an OOM kill that could not be found out is null.
  attachment.context = {std::nullopt, std::nullopt};
  // The match starts at "pid", so it also proves that no run time stands between it and
  // "oom_killed".
  EXPECT_TRUE(
      attachment_text(attachment)
          ->ends_with("  \"pid\": 4242,\n  \"oom_killed\": null,\n  \"core_dump\": null\n}"));
  // A core and its frames come last, after the event's members; a frame's members in this order.
  attachment.event = crash::EventFate{.event_id = "3bf3", .delivery = crash::EventDelivery::Queued};
  attachment.core_dump = "/home/ada/.wanderly/core";
  // Offsets are written in decimal: 0x1159 is 4441 and 0x8f2a is 36650. The second frame has
  // neither function nor build id, and both must show as null instead of being left out.
  attachment.crash_frames = {{"render_frame", "Wanderly", "5f0c", 0x1159},
                             {std::nullopt, "libc.so.6", std::nullopt, 0x8f2a}};
  EXPECT_TRUE(attachment_text(attachment)
                  ->ends_with("  \"event_id\": \"3bf3\",\n"
                              "  \"event_delivery\": \"queued\",\n"
                              "  \"core_dump\": \"/home/ada/.wanderly/core\",\n"
                              "  \"crash_frames\": [\n"
                              "    {\n"
                              "      \"function\": \"render_frame\",\n"
                              "      \"module\": \"Wanderly\",\n"
                              "      \"build_id\": \"5f0c\",\n"
                              "      \"module_offset\": 4441\n"
                              "    },\n"
                              "    {\n"
                              "      \"function\": null,\n"
                              "      \"module\": \"libc.so.6\",\n"
                              "      \"build_id\": null,\n"
                              "      \"module_offset\": 36650\n"
                              "    }\n"
                              "  ]\n"
                              "}"))
      << *attachment_text(attachment);
}

// The file name comes from the session id alone, so writing the same crash again with another exit
// must land on the same path and replace the content. The "data" folder is not made beforehand,
// which makes the first write create both levels.
TEST(CrashAttachment, WrittenUnderTheDataDirectoryAndReplaced) {
  TempDir dir;
  CrashRecord attachment = attachment_record("s-1", "0.9", ExitStatus::exited(3), 1, 7);
  const auto first = write_crash_attachment(dir / "data", attachment);
  ASSERT_TRUE(first) << first.error().full_form();
  EXPECT_EQ(*first, dir / "data/crash-reports/s-1.json");

  attachment.exit = ExitStatus::signaled(SIGKILL, false);
  const auto second = write_crash_attachment(dir / "data", attachment);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*first), *attachment_text(attachment));
  // Nothing but the attachment: no temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "data/crash-reports"),
                          std::filesystem::directory_iterator()),
            1);
}

// A plain file stands where the folder has to go, so the write stops at creating the folder, with
// the system's error as the single cause.
TEST(CrashAttachment, FolderThatIsAFile) {
  TempDir dir;
  oak::testing::write_file(dir / "crash-reports", "not a folder");
  const auto written =
      write_crash_attachment(dir.path(), attachment_record("s", "v", ExitStatus::exited(1), 0, 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().short_form(), "Cannot create " + (dir / "crash-reports"));
  EXPECT_EQ(written.error().causes().size(), 1u);
}

TEST(CrashAttachment, FallbackParents) {
  using Parents = std::vector<std::string>;
  // Order matters: the runtime folder is tried before the temporary one.
  EXPECT_EQ(fallback_attachment_parents("/run/user/1000", "/var/tmp"),
            (Parents{"/run/user/1000", "/var/tmp"}));
  // /tmp stands in for a missing TMPDIR, so the list is never empty.
  EXPECT_EQ(fallback_attachment_parents(nullptr, nullptr), Parents{"/tmp"});
  // Unset, empty and relative values mean nothing here.
  EXPECT_EQ(fallback_attachment_parents("", "tmp"), Parents{"/tmp"});
  // A relative runtime folder is skipped without disturbing a usable TMPDIR.
  EXPECT_EQ(fallback_attachment_parents("run", "/var/tmp"), Parents{"/var/tmp"});
}

// The first parent that takes the attachment gets a private folder of its own; one that refuses
// it keeps nothing of the try.
TEST(CrashAttachment, FallbackFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "kept-empty");
  oak::testing::write_file(dir / "file", "");
  // Longer than the 255 bytes Linux file systems usually allow for a name, so the private folder
  // can be made but the file in it cannot. This reaches the branch that removes the folder again.
  const std::string too_long(300, 'a');
  // Each parent adds one refusal, in the order tried: ENOENT (2) for the missing folder, ENOTDIR
  // (20) for the plain file.
  const auto refused = write_fallback_attachment({dir / "missing", dir / "file"}, "s.json", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_form(),
            "No folder takes the crash attachment: Cannot create a folder in " + (dir / "missing") +
                ": No such file or directory (os error 2): Cannot create a folder in " +
                (dir / "file") + ": Not a directory (os error 20)");
  EXPECT_FALSE(write_fallback_attachment({dir / "kept-empty"}, too_long, "{}"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "kept-empty"));

  // The first parent refuses, so success here shows that the search goes on to the next one.
  const auto written = write_fallback_attachment({dir / "missing", dir.path()}, "s.json", "{}");
  ASSERT_TRUE(written) << written.error().full_form();
  const std::filesystem::path path = *written;
  // The path is parent, private folder, file name, so two steps up lead back to the parent.
  EXPECT_EQ(path.parent_path().parent_path(), dir.path());
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("oak_watchdog-"));
  EXPECT_EQ(path.filename(), "s.json");
  EXPECT_EQ(read_file(path), "{}");
  struct stat folder {};
  // lstat does not follow a link, so a link to a folder would fail the S_ISDIR check below.
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0700.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // Made fresh each time.
  EXPECT_NE(*write_fallback_attachment({dir.path()}, "s.json", "{}"), *written);
}

// The failure to execute must come back to the caller as an error, although the launcher is
// started detached. The attachment need not exist, as reopen_launcher only passes its path on.
TEST(CrashAttachment, MissingLauncher) {
  const auto started = reopen_launcher("/nonexistent/launcher", "/tmp/a.json");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full_form(),
            "Cannot start /nonexistent/launcher: No such file or directory (os error 2)");
}

// Only exit status 0 yields no text. A report that started but ended badly, timed out or was left
// behind "may not have" sent the event; one that never started has surely dropped it. The 5.5 s is
// part of the expected text, so a changed time limit must be changed here too.
TEST(ReportRunner, OutcomeTexts) {
  using platform::ChildTimedOut;
  struct Case {
    ReportOutcome outcome;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {platform::ChildEnd{ExitStatus::exited(0)}, std::nullopt},
      {platform::ChildEnd{ExitStatus::exited(1)},
       "Crash event report ended with status 1; the event may not have been sent"},
      {platform::ChildEnd{ExitStatus::signaled(SIGSEGV, true)},
       "Crash event report ended by SIGSEGV (core dumped); the event may not have been sent"},
      {platform::ChildEnd{ExitStatus::signaled(SIGKILL, false)},
       "Crash event report ended by SIGKILL; the event may not have been sent"},
      {platform::ChildEnd{ChildTimedOut{}},
       "Crash event report did not finish within 5.5 s and was stopped; the event may not have "
       "been sent"},
      {platform::ChildEnd{platform::ChildLeftBehind{}},
       "Crash event report did not finish within 5.5 s and could not be stopped in time; it is "
       "left behind and the event may not have been sent"},
      {fail(report_start_failed("/p/report", ENOEXEC)),
       "Cannot run the crash event report /p/report, event dropped: Exec format error (os error "
       "8)"},
      {fail(report_unavailable("/p/report", "No such file or directory (os error 2)")),
       "Crash event report /p/report was not available at start, event dropped: No such file or "
       "directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("none"));
    EXPECT_EQ(report_outcome_text(c.outcome), c.text);
  }
}

}  // namespace
}  // namespace oak::watchdog
