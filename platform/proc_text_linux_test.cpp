/*
 * Checks the parsers of /proc and cgroup text with tables: the tests walk rows of input and
 * expected answer, where nullopt stands for text that must give no answer. The inputs are strings
 * built or written here, so no test opens a file, needs a cgroup or depends on the running kernel.
 * Two helpers build stat lines, one varying only the start time, the other filling the fields from
 * which the end of a process is decided. Rows share no changing state, and SCOPED_TRACE puts the
 * current row into a failure message.
 */
#include "platform/proc_text_linux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A stat line whose field 22 (the start time) is `start`; the name holds spaces and a ')'.
std::string stat_with_start(std::string_view start) {
  // A reader that ended the name at the first ')' would take "b)" for the state, count one field
  // off from there on, and find a 0 where the start time should be.
  std::string stat = "4242 (a) b) S";  // fields 1 to 3
  // Eighteen zeros fill fields 4 to 21, so the text appended next is field 22.
  for (int field = 4; field < 22; ++field) stat += " 0";
  stat += " ";
  // Passed as text and not as a number, so that rows can hold what no 64-bit integer can, or a
  // malformed value such as "12x".
  stat += start;
  // Fields after the start time make sure that it is read up to the next space and not to the end
  // of the line.
  return stat + " 7 8 9\n";
}

TEST(ProcText, StartTimeSinceBoot) {
  struct Case {
    std::string stat;
    // A rate of 0 or below must give no answer; it must never reach a division.
    long ticks_per_second;
    // 12345 ticks at 100 per second are 123.45 s. Fractions of a nanosecond are cut: 1 tick at 300
    // per second is 3333333. With LONG_MAX ticks per second, one tick less than that is 999999999
    // ns, although ticks times 10^9 would overflow 64 bits on the way. 18446744073709551615 still
    // fits an unsigned 64-bit integer, but at 100 per second the time is too long for nanoseconds
    // in a signed one.
    std::optional<nanoseconds> start;
  } const cases[] = {
      {stat_with_start("12345"), 100, milliseconds(123450)},
      {stat_with_start("0"), 100, nanoseconds(0)},
      // A rate that does not divide a second evenly keeps the fraction.
      {stat_with_start("1"), 300, nanoseconds(3333333)},
      {stat_with_start("9223372036854775806"), LONG_MAX, nanoseconds(999999999)},
      {stat_with_start("18446744073709551615"), 100, std::nullopt},
      {stat_with_start("18446744073709551616"), 100, std::nullopt},
      {stat_with_start("-5"), 100, std::nullopt},
      {stat_with_start("12x"), 100, std::nullopt},
      {stat_with_start("12345"), 0, std::nullopt},
      {stat_with_start("12345"), -100, std::nullopt},
      {"4242 (a) S 1 2 3", 100, std::nullopt},
  };
  for (const Case& row : cases) {
    // The rate belongs in the trace because the same stat text appears with the rates 100, 0 and
    // -100.
    SCOPED_TRACE(row.stat + " at " + std::to_string(row.ticks_per_second));
    // Compares optionals, so a start at 0 ticks, which is a valid time, stays distinct from no
    // answer.
    EXPECT_EQ(start_time_since_boot(row.stat, row.ticks_per_second), row.start);
  }
}

TEST(ProcText, OomKillCount) {
  struct Case {
    std::string_view events;
    // The key must match as a whole word: "oom_kill_disable" starts with it and "xoom_kill" ends
    // with it, and neither counts. 18446744073709551615 is the largest value that fits; one more
    // must give no answer instead of wrapping round to 0.
    std::optional<std::uint64_t> count;
  } const cases[] = {
      // cgroup v2 memory.events
      {"low 0\nhigh 0\nmax 31\noom 2\noom_kill 2\noom_group_kill 0\n", 2},
      // cgroup v1 memory.oom_control
      {"oom_kill_disable 0\nunder_oom 0\noom_kill 7\n", 7},
      {"oom_kill 18446744073709551615", 18446744073709551615u},
      // Before Linux 4.13 v1 had no counter.
      {"oom_kill_disable 0\nunder_oom 0\n", std::nullopt},
      {"oom_group_kill 4\noom_kill_disable 1\n", std::nullopt},
      {"xoom_kill 3\n", std::nullopt},
      {"oom_kill\n", std::nullopt},
      {"oom_kill \n", std::nullopt},
      {"oom_kill 3x\n", std::nullopt},
      {"oom_kill 18446744073709551616\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.events);
    EXPECT_EQ(oom_kill_count(row.events), row.count);
  }
}

TEST(ProcText, CgroupPaths) {
  struct Case {
    // A line reads id:controllers:path. Only the first two colons separate, since a path may hold
    // one itself: "5:memory,cpu:/a:b" has the path "/a:b".
    std::string_view proc_cgroup;
    // Needs both the id 0 and an empty controller list. A last line without a newline still
    // counts.
    std::optional<std::string_view> unified;
    // The controller must equal one whole entry of the comma-separated list, wherever it stands:
    // "cpu,memory,pids" matches, "memoryx" and "name=memory" do not.
    std::optional<std::string_view> memory;
  } const cases[] = {
      {"0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope", std::nullopt},
      {"9:name=systemd:/\n4:memory:/games/wanderly\n1:cpu:/\n0::/\n", "/", "/games/wanderly"},
      {"7:cpu,memory,pids:/a\n", std::nullopt, "/a"},
      {"5:memory,cpu:/a:b\n", std::nullopt, "/a:b"},
      {"4:memoryx:/a\n3:xmemory:/b\n2:name=memory:/c\n", std::nullopt, std::nullopt},
      // A v1 line with no controllers is no unified line, whatever its id.
      {"2::/a\n", std::nullopt, std::nullopt},
      {"0::/a", "/a", std::nullopt},
      {"garbage\n0:/a\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.proc_cgroup);
    EXPECT_EQ(unified_cgroup_path(row.proc_cgroup), row.unified);
    // Run on the same text as the unified lookup, so a row also shows that neither function takes
    // the other's line.
    EXPECT_EQ(controller_cgroup_path(row.proc_cgroup, "memory"), row.memory);
  }
}

TEST(ProcText, MountinfoEntry) {
  struct Case {
    // The number of optional fields before the lone "-" varies: none in the first row, "shared:4
    // master:1" in the second. The type and options can therefore be found only from the
    // separator, not by counting from the start.
    std::string_view line;
    // Root and mount point are expected with their escapes already decoded, so callers can compare
    // and join them as ordinary paths.
    std::optional<MountEntry> entry;
  } const cases[] = {
      {"35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory",
       MountEntry{"/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"}},
      {"29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 "
       "rw,nsdelegate,memory_recursiveprot",
       MountEntry{"/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate,memory_recursiveprot"}},
      {"80 29 0:26 /my\\040box /mnt/a\\011b\\012c\\134d rw - cgroup2 none rw",
       MountEntry{"/my box", "/mnt/a\tb\nc\\d", "cgroup2", "rw"}},
      // No separator, too few or too many fields after it.
      {"35 31 0:32 / /sys/fs/cgroup/memory rw,relatime cgroup cgroup rw,memory", std::nullopt},
      {"35 31 0:32 / /m rw - cgroup cgroup", std::nullopt},
      {"35 31 0:32 / /m rw - cgroup cgroup rw extra", std::nullopt},
      {"35 31 0:32 /", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.line);
    const auto entry = mountinfo_entry(row.line);
    // ASSERT leaves the test at the first mismatch, because the lines below would otherwise
    // dereference an empty optional.
    ASSERT_EQ(entry.has_value(), row.entry.has_value());
    // Both sides are empty here, so a line that was rightly rejected has no fields to compare.
    if (!entry) continue;
    EXPECT_EQ(entry->root, row.entry->root);
    EXPECT_EQ(entry->mount_point, row.entry->mount_point);
    EXPECT_EQ(entry->fstype, row.entry->fstype);
    EXPECT_EQ(entry->super_options, row.entry->super_options);
  }
}

TEST(ProcText, UnescapeMountField) {
  struct Case {
    std::string_view field;
    // Three octal digits make one byte: 040 is 32, a space, and 377 is 255, the largest. 400 would
    // be 256, so that text stays as it is, backslash included.
    std::string_view text;
  } const cases[] = {
      {"/plain", "/plain"},
      {"a\\040b", "a b"},
      {"\\134\\040", "\\ "},
      {"\\101\\377", "A\xff"},
      // Not an escape: fewer than three octal digits, a digit beyond 7, a value beyond a byte.
      {"a\\04", "a\\04"},
      {"a\\048", "a\\048"},
      {"\\400", "\\400"},
      {"end\\", "end\\"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.field);
    EXPECT_EQ(unescape_mount_field(row.field), row.text);
  }
}

// The mounts of a machine with the memory controller in a cgroup v1 hierarchy beside a unified
// hierarchy without it (systemd's "hybrid" layout), as this one is.
constexpr std::string_view HYBRID_MOUNTS =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The ext4 line also has the root "/", so a lookup that compared roots without checking the
// filesystem type could pick the wrong mount.
constexpr std::string_view V2_MOUNTS =
    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(ProcText, OomKillCounterPath) {
  struct Case {
    const char* name;
    // A memory line decides for v1 even when a "0::" line is present. If no v1 mount fits it, the
    // unified line is not used as a fallback and there is no path.
    std::string_view proc_cgroup;
    // For v1 the options must list memory as an entry of its own: "rw,cpu,memory" fits,
    // "rw,name=memory" does not.
    std::string_view mountinfo;
    // The mount point, then the cgroup's path with the mount's root taken off, then the file name.
    // The cgroup /box/app under the root /box, mounted at /sys/fs/cgroup, gives
    // /sys/fs/cgroup/app/memory.events. The root must end at a path component, so /box does not
    // cover /boxer/app, and a mount point ending in a slash must not produce a double one.
    std::optional<std::string> path;
  } const cases[] = {
      {"v2", "0::/user.slice/app.scope\n", V2_MOUNTS,
       "/sys/fs/cgroup/user.slice/app.scope/memory.events"},
      {"v2 root cgroup", "0::/\n", V2_MOUNTS, "/sys/fs/cgroup/memory.events"},
      {"hybrid: memory is on v1", "4:memory:/games/wanderly\n0::/\n", HYBRID_MOUNTS,
       "/sys/fs/cgroup/memory/games/wanderly/memory.oom_control"},
      {"v1 root", "4:memory:/\n0::/\n", HYBRID_MOUNTS, "/sys/fs/cgroup/memory/memory.oom_control"},
      {"v1, controllers joined in line and mount", "3:cpu,memory:/a\n",
       "50 1 0:40 / /cg/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
       "/cg/cpu,memory/a/memory.oom_control"},
      {"v1 line but no memory mount: v2 has no memory files then", "4:memory:/a\n0::/a\n",
       V2_MOUNTS, std::nullopt},
      {"v1 memory mounted under another name only", "4:memory:/a\n",
       "35 31 0:32 / /m rw - cgroup cgroup rw,name=memory\n", std::nullopt},
      {"v2 without a cgroup2 mount", "0::/a\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       std::nullopt},
      {"bind mount of a subtree: path joined below its root", "0::/box/app\n",
       "60 1 0:26 /box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/app/memory.events"},
      {"the cgroup is the mount's root", "0::/box\n",
       "60 1 0:26 /box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/memory.events"},
      {"a root that only starts alike does not cover", "0::/boxer/app\n",
       "60 1 0:26 /box /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", std::nullopt},
      {"the deepest covering root wins", "0::/box/app\n",
       "29 1 0:26 / /cg rw - cgroup2 cgroup2 rw\n"
       "60 1 0:26 /box /inner rw - cgroup2 cgroup2 rw\n"
       "61 1 0:26 /other /other rw - cgroup2 cgroup2 rw\n",
       "/inner/app/memory.events"},
      {"escaped mount point", "0::/a b\n", "29 1 0:26 / /mnt/cg\\040x/ rw - cgroup2 cgroup2 rw\n",
       "/mnt/cg x/a b/memory.events"},
      {"mounted at /", "0::/a\n", "29 1 0:26 / / rw - cgroup2 cgroup2 rw\n", "/a/memory.events"},
      // A process outside this reader's cgroup namespace shows a path that climbs above its root.
      {"outside the cgroup namespace", "0::/../../escape\n", V2_MOUNTS, std::nullopt},
      {"climbing inside the path", "0::/a/../../b\n", V2_MOUNTS, std::nullopt},
      {"relative path", "0::a\n", V2_MOUNTS, std::nullopt},
      {"no cgroup lines", "", V2_MOUNTS, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(oom_kill_counter_path(row.proc_cgroup, row.mountinfo), row.path);
  }
}

}  // namespace
}  // namespace oak::platform

namespace oak::platform {
namespace {

// A stat text with the fields that tell an end: the state (3), the task flags (9), the thread
// count (20), the virtual size (23), the pending signals (31) and the exit code (52).
struct StatFields {
  // The defaults describe a running thread, so a row names only what differs. Designated
  // initializers must follow the order of these members.
  std::string_view state = "S";
  unsigned long flags = 0;
  int threads = 1;
  // Anything but 0 means that the memory is still there. An exiting task with exit code 0 gives a
  // status only once this is 0.
  unsigned long size = 4096;
  unsigned long pending = 0;
  // Encoded as a wait status: 0x300 is an exit with 3, a plain 9 is a death by signal 9.
  int exit_code = 0;
};

std::string stat_text(const StatFields& fields) {
  // The ") " inside the name sets the same trap as in stat_with_start: cut at the first ')', the
  // state would read "main)".
  std::string stat = fmt::format("4242 (game) main) {}", fields.state);
  // Runs to 52 because the exit code is the last field needed; fields without a case of their own
  // are written as 0.
  for (int field = 4; field <= 52; ++field) {
    switch (field) {
      case 9:
        stat += fmt::format(" {}", fields.flags);
        break;
      case 20:
        stat += fmt::format(" {}", fields.threads);
        break;
      case 23:
        stat += fmt::format(" {}", fields.size);
        break;
      case 31:
        stat += fmt::format(" {}", fields.pending);
        break;
      case 52:
        stat += fmt::format(" {}", fields.exit_code);
        break;
      default:
        stat += " 0";
    }
  }
  return stat + "\n";
}

constexpr unsigned long EXITING = 0x4;
constexpr unsigned long SIGNALED = 0x400;
// Signal n is bit n - 1 of the pending set, so SIGKILL, 9, is bit 8. The value 0x100 means
// something else in the exit code, where it is an exit with 1.
constexpr unsigned long KILL = 1ul << 8;
// 0x80 marks the core dump and the low seven bits hold the signal: 0x0b is 11.
constexpr int SEGV_CORE = 0x8b;  // SIGSEGV with a core dump

TEST(ProcText, DecideEnd) {
  using Kind = EndDecision::Kind;
  const StatFields running{};
  // The count of 3 says that other threads remain, so the main thread's own exit code of 0 must
  // not be taken for the end of the process. It stays 3 even in the row that lists no others, as
  // when they vanish between two reads.
  const StatFields zombie_main{.state = "Z", .flags = EXITING, .threads = 3, .size = 0};
  struct Case {
    std::string_view name;
    StatFields main_thread;
    std::vector<StatFields> others;
    // What an earlier look found. It turns an undecided answer into MainThreadFirst, and likewise
    // a lone zombie's 0, but it does not override a status that another thread shows.
    bool main_thread_first_seen;
    // One other thread that still runs is enough for MainThreadFirst, even beside one that is
    // ending.
    Kind kind;
    int status;
    bool from_other_threads;
  } const cases[] = {
      {"running", running, {}, false, Kind::NoAnswerYet, 0, false},
      {"ending, a signal status recorded",
       {.state = "R", .flags = EXITING | SIGNALED, .exit_code = SEGV_CORE},
       {},
       false,
       Kind::Status,
       SEGV_CORE,
       false},
      {"ending, 0 while the memory is still there: not recorded yet",
       {.state = "R", .flags = EXITING},
       {},
       false,
       Kind::NoAnswerYet,
       0,
       false},
      {"ending, 0 once the memory is gone: a clean exit",
       {.state = "R", .flags = EXITING, .size = 0},
       {},
       false,
       Kind::Status,
       0,
       false},
      {"zombie, exit 3",
       {.state = "Z", .size = 0, .exit_code = 0x300},
       {},
       false,
       Kind::Status,
       0x300,
       false},
      {"zombie, clean", {.state = "Z", .size = 0}, {}, false, Kind::Status, 0, false},
      {"dead (X), killed",
       {.state = "X", .size = 0, .exit_code = 9},
       {},
       false,
       Kind::Status,
       9,
       false},
      {"main thread ended, another runs",
       zombie_main,
       {running, {.flags = EXITING | SIGNALED}},
       false,
       Kind::MainThreadFirst,
       0,
       false},
      {"main thread ended, the others end with the process's status",
       zombie_main,
       {{.flags = EXITING | SIGNALED, .exit_code = SEGV_CORE}, {.pending = KILL}},
       false,
       Kind::Status,
       SEGV_CORE,
       true},
      {"main thread ended, the others end with no status yet",
       zombie_main,
       {{.pending = KILL}, {.flags = SIGNALED}},
       false,
       Kind::NoAnswerYet,
       0,
       false},
      {"main thread ended first, the others end with no status yet",
       zombie_main,
       {{.pending = KILL}},
       true,
       Kind::MainThreadFirst,
       0,
       false},
      {"main thread ended first, the others end with the status",
       zombie_main,
       {{.flags = EXITING, .exit_code = 0x100}},
       true,
       Kind::Status,
       0x100,
       true},
      {"the count still shows threads that were released meanwhile",
       zombie_main,
       {},
       false,
       Kind::NoAnswerYet,
       0,
       false},
      // Main thread first, seen earlier, and the last thread released before this look: the
      // entry's 0 is the main thread's own and must not pass for a clean exit.
      {"main thread ended first, last thread released, field 52 reads 0",
       {.state = "Z", .flags = EXITING, .size = 0},
       {},
       true,
       Kind::MainThreadFirst,
       0,
       false},
      // The same entry when no earlier look saw the main thread end: nothing in /proc tells it
      // from a clean exit.
      {"zombie main thread alone, no earlier look",
       {.state = "Z", .flags = EXITING, .size = 0},
       {},
       false,
       Kind::Status,
       0,
       false},
      {"main thread ended first, the process goes on",
       zombie_main,
       {running},
       true,
       Kind::MainThreadFirst,
       0,
       false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string main_thread = stat_text(row.main_thread);
    std::vector<std::string> texts;
    for (const StatFields& other : row.others) texts.push_back(stat_text(other));
    // Made only after the last push_back: the views point into the strings of `texts`, and a
    // vector that grows moves its strings, which can leave earlier views dangling.
    const std::vector<std::string_view> others(texts.begin(), texts.end());
    const EndDecision decision = decide_end(main_thread, others, row.main_thread_first_seen);
    EXPECT_EQ(decision.kind, row.kind);
    // For the other kinds the two values in the row are only placeholders, so they are not
    // compared.
    if (row.kind == Kind::Status) {
      EXPECT_EQ(decision.status, row.status);
      EXPECT_EQ(decision.from_other_threads, row.from_other_threads);
    }
  }
}

TEST(ProcText, UnreadableStatTellsNothing) {
  // The last two texts show the state Z but stop before the flags in field 9, so a zombie state
  // alone must not be enough for an answer.
  for (const std::string_view text : {"", "4242 (game) Z", "4242 (game) Z 1 2 3 x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(zombie_status(text), std::nullopt);
    EXPECT_EQ(ending_status(text), std::nullopt);
    EXPECT_EQ(thread_end(text), std::nullopt);
    // The answer has to be "not yet" and not a status of 0, which would pass for a clean exit.
    EXPECT_EQ(decide_end(text, {}, false).kind, EndDecision::Kind::NoAnswerYet);
  }
}

}  // namespace
}  // namespace oak::platform
