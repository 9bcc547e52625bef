/*
 * Feeds cores_finding hand-made CoresFacts and compares the mark and the whole text, so the
 * results do not depend on the core settings of the machine that runs the tests. A table goes
 * through the shapes a pattern can take: a file, a pipe, a socket and empty. Two further tests
 * cover a folder that cannot be written and a pattern that could not be read. checked_folder is
 * tested beside them, because it picks the folder that folder_error speaks of. The texts are
 * matched to the letter, so a change of wording in the finding needs the same change here.
 */
#include "watchdog/cores_finding.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace oak::watchdog {
namespace {

using crash::CoredumpStorage;
using crash::Mark;

// The rows leave page_size and folder_error at their defaults, so a limit counts as too low below
// 4096 bytes and no row meets an unwritable folder.
TEST(CoresFinding, FromCorePatternTexts) {
  struct Case {
    std::string_view name;
    std::string pattern;
    bool uses_pid;
    std::optional<std::uint64_t> soft;  // none: unlimited
    // In these rows the hard limit reaches the text only where the soft one is too low: it decides
    // whether the launcher can raise the limit itself or the player's session has to allow it.
    std::optional<std::uint64_t> hard;
    CoredumpStorage storage;
    Mark mark;
    std::string text;
  };
  // The newline at the end is part of what the kernel returns for this file. The expected texts
  // hold none, so cores_finding has to drop it; the rows without a newline show that it may also
  // be absent. Of the command line only the program's path is expected in the text.
  const std::string SYSTEMD =
      "|/lib/systemd/systemd-coredump %P %u %g %s %t 9223372036854775808 %h\n";
  // Limits are bytes: 512 << 20 is 536870912 and reads as 512 MiB, while 2048 reads as 2.0 KiB and
  // warns because it is under the page of 4096. core_uses_pid turns core into core.<pid>, but
  // leaves core.%e.%p alone, which already carries the pid. The first systemd-coredump row has a
  // soft limit of 0 and is still Ok, since the limit is not held against a piped pattern. With an
  // empty pattern core_uses_pid alone decides: 1 gives a file .<pid>, 0 gives no core.
  const Case cases[] = {
      {"the kernel's default, no limit", "core\n", false, std::nullopt, std::nullopt,
       CoredumpStorage::External, Mark::Ok,
       "the file pattern core: a file core in the game's working directory (core_uses_pid 0); "
       "this process's core limit (RLIMIT_CORE) is unlimited"},
      {"the default with core_uses_pid, a limit", "core\n", true, 512 << 20, std::nullopt,
       CoredumpStorage::External, Mark::Ok,
       "the file pattern core: a file core.<pid> in the game's working directory (core_uses_pid "
       "1); this process's core limit (RLIMIT_CORE) is 512 MiB"},
      {"a limit of 0 the launcher can raise", "core\n", false, 0, std::nullopt,
       CoredumpStorage::External, Mark::Warn,
       "the file pattern core: a file core in the game's working directory (core_uses_pid 0); "
       "this process's core limit (RLIMIT_CORE) is 0, so no core is written: the game inherits "
       "the launcher's limit unless the launcher raises it (setrlimit, up to the hard limit, "
       "unlimited)"},
      {"a limit of 0 that only the session can raise", "/var/crash/core.%e.%p\n", true, 0, 0,
       CoredumpStorage::External, Mark::Warn,
       "the file pattern /var/crash/core.%e.%p: a file core.%e.%p in /var/crash (core_uses_pid "
       "1); this process's core limit (RLIMIT_CORE) is 0, so no core is written: the game "
       "inherits the launcher's limit unless the launcher raises it (the hard limit is 0 too: "
       "the player's session must allow cores)"},
      {"a limit under a page", "/core", false, 2048, std::nullopt, CoredumpStorage::External,
       Mark::Warn,
       "the file pattern /core: a file core in / (core_uses_pid 0); this process's core limit "
       "(RLIMIT_CORE) is 2.0 KiB, so no core is written: the game inherits the launcher's limit "
       "unless the launcher raises it (setrlimit, up to the hard limit, unlimited)"},
      {"a relative folder", "cores/%e-%t", false, std::nullopt, std::nullopt,
       CoredumpStorage::External, Mark::Ok,
       "the file pattern cores/%e-%t: a file %e-%t in cores under the game's working directory "
       "(core_uses_pid 0); this process's core limit (RLIMIT_CORE) is unlimited"},
      {"empty, named by core_uses_pid alone", "\n", true, std::nullopt, std::nullopt,
       CoredumpStorage::External, Mark::Ok,
       "an empty file pattern: a file .<pid> in the game's working directory (core_uses_pid 1); "
       "this process's core limit (RLIMIT_CORE) is unlimited"},
      {"empty", "\n", false, std::nullopt, std::nullopt, CoredumpStorage::External, Mark::Warn,
       "none: the core pattern is empty and core_uses_pid is 0: the kernel writes no core"},
      {"systemd-coredump keeping files", SYSTEMD, false, 0, std::nullopt, CoredumpStorage::External,
       Mark::Ok,
       "piped to systemd-coredump (/lib/systemd/systemd-coredump), Storage=external: stored in "
       "/var/lib/systemd/coredump"},
      {"systemd-coredump into the journal", SYSTEMD, false, std::nullopt, std::nullopt,
       CoredumpStorage::Journal, Mark::Warn,
       "piped to systemd-coredump (/lib/systemd/systemd-coredump), Storage=journal: no core "
       "file is kept, so a crash comes without its frames"},
      {"systemd-coredump keeping nothing", SYSTEMD, false, std::nullopt, std::nullopt,
       CoredumpStorage::None, Mark::Warn,
       "piped to systemd-coredump (/lib/systemd/systemd-coredump), Storage=none: no core file "
       "is kept, so a crash comes without its frames"},
      {"apport", "|/usr/share/apport/apport -p%p -s%s -c%c -d%d -P%P -u%u -g%g -- %E\n", false,
       std::nullopt, std::nullopt, CoredumpStorage::External, Mark::Warn,
       "piped to apport (/usr/share/apport/apport), which keeps reports of packaged programs "
       "only: give the game a core limit (RLIMIT_CORE) and a file pattern, or let the player "
       "turn on systemd-coredump"},
      {"another program", "|/usr/bin/crash-catcher %p\n", false, std::nullopt, std::nullopt,
       CoredumpStorage::External, Mark::Warn,
       "piped to the program /usr/bin/crash-catcher, which keeps the core to itself: a crash "
       "comes without its frames"},
      {"a pipe without a program", "|\n", false, std::nullopt, std::nullopt,
       CoredumpStorage::External, Mark::Warn,
       "none: the core pattern names a pipe without a program"},
      {"a socket", "@/run/coredump.socket\n", false, std::nullopt, std::nullopt,
       CoredumpStorage::External, Mark::Warn,
       "sent to the socket /run/coredump.socket, which keeps the core to itself: a crash comes "
       "without its frames"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so that no value of an earlier row carries over.
    CoresFacts facts;
    facts.pattern = row.pattern;
    facts.uses_pid = row.uses_pid;
    facts.soft_core_limit = row.soft;
    facts.hard_core_limit = row.hard;
    facts.storage = row.storage;
    const CoresFinding finding = cores_finding(facts);
    // Both checks are EXPECT, so a wrong mark still shows the text beside it and the remaining
    // rows still run.
    EXPECT_EQ(finding.mark, row.mark);
    EXPECT_EQ(finding.text, row.text);
  }
}

// The first half settles which patterns have a folder to test, the second what a failed test of
// that folder does to the finding.
TEST(CoresFinding, FolderThePlayerCannotWrite) {
  // A specifier rules a pattern out only when it stands in the folder: /var/crash/core.%e passes,
  // /var/%u/core does not. core and cores/core are relative, and the last one is a pipe, whose
  // slashes belong to a command line.
  for (const std::string_view pattern :
       {"/var/crash/core.%e\n", "/core", "core", "cores/core", "/var/%u/core", "|/bin/x /y/z"}) {
    SCOPED_TRACE(pattern);
    const bool checked = pattern == "/var/crash/core.%e\n" || pattern == "/core";
    EXPECT_EQ(checked_folder(pattern).has_value(), checked);
  }
  // The comparison with an optional also fails when it is empty, so these lines need no check of
  // their own for a value.
  EXPECT_EQ(checked_folder("/var/crash/core.%e\n"), "/var/crash");
  // Cutting /core at its last slash leaves an empty string, so the root folder has to be given
  // back as a slash.
  EXPECT_EQ(checked_folder("/core"), "/");

  CoresFacts facts;
  facts.pattern = "/var/crash/core.%e\n";
  // The errno is supplied here and no folder is touched, so the test gives the same result for
  // root, who could write there. EACCES is 13 on Linux, hence the number in the text.
  facts.folder_error = EACCES;
  const CoresFinding finding = cores_finding(facts);
  // The soft limit is unset and therefore unlimited, so the warning comes from the folder alone;
  // the text still states the limit at its end.
  EXPECT_EQ(finding.mark, Mark::Warn);
  EXPECT_EQ(finding.text,
            "the file pattern /var/crash/core.%e: a file core.%e in /var/crash (core_uses_pid 0); "
            "this user cannot write to /var/crash: Permission denied (os error 13), so no core is "
            "written there; this process's core limit (RLIMIT_CORE) is unlimited");
}

// Without a pattern there is no destination to judge, so the text ends with the read error and
// says nothing of the core limit or core_uses_pid.
TEST(CoresFinding, UnreadablePatternIsNoneKnown) {
  CoresFacts facts;
  facts.pattern = std::unexpected(EACCES);
  const CoresFinding finding = cores_finding(facts);
  EXPECT_EQ(finding.mark, Mark::Warn);
  EXPECT_EQ(finding.text,
            "none known: /proc/sys/kernel/core_pattern cannot be read: Permission denied (os "
            "error 13)");
}

}  // namespace
}  // namespace oak::watchdog
