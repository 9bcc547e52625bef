// The readers of the text that the kernel shows in /proc and /sys. They take the file's content
// and never touch the file system, so that they can be tested and fuzzed on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oak::platform {

// The value of the "Tgid:" line of /proc/<pid>/status; 0 when there is none.
std::uint32_t thread_group_id(std::string_view status);

// Field `number` (counted from 1, as proc(5) does) of the content of a /proc/<pid>/stat file.
// The name, field 2, is skipped whatever it holds: it sits in parentheses and may itself contain
// spaces and parentheses, so the plain fields are counted from the last ')'. Absent when the
// content has fewer fields. Only fields 3 and later can be asked for.
std::optional<std::string_view> stat_field(std::string_view stat, int number);

// Whether a folder of /sys/class/drm is a connector: card<N>-<connector>, for example
// card0-HDMI-A-1. The card folders themselves (card0) and render nodes are no outputs.
bool is_connector_name(std::string_view name);

struct DisplayMode {
  std::uint32_t width;
  std::uint32_t height;
};

// The mode at the start of a connector's "modes" file, written "<width>x<height>" and possibly
// followed by a suffix such as "i" for interlaced modes; nothing when it does not read or a side
// is 0.
std::optional<DisplayMode> first_mode(std::string_view modes);

// Whether the uevent file holds the line "DEVTYPE=<devtype>".
bool has_devtype(std::string_view uevent, std::string_view devtype);

// The start of a process since the system booted, from the content of its /proc/<pid>/stat:
// field 22 counts clock ticks of `ticks_per_second` (sysconf(_SC_CLK_TCK)) on the clock that
// goes on during suspend (CLOCK_BOOTTIME). The kernel cuts the start to whole ticks, so the value
// is at most one tick earlier than the real start, never later. Absent when the field is missing
// or not a number, when `ticks_per_second` is not positive, or when the time does not fit.
std::optional<std::chrono::nanoseconds> start_time_since_boot(std::string_view stat,
                                                              long ticks_per_second);

// The count on the line "oom_kill <count>" of a memory cgroup's event file: memory.events of
// cgroup v2 or memory.oom_control of cgroup v1 (which has the line since Linux 4.13). Lines that
// only start alike (oom_kill_disable, oom_group_kill) are other counters. Absent when there is
// no such line or its count does not read.
std::optional<std::uint64_t> oom_kill_count(std::string_view events);

// The lines of /proc/<pid>/cgroup read "<hierarchy id>:<controllers>:<path>", the path seen from
// the reader's cgroup namespace.
//
// The path of the process in the unified hierarchy of cgroup v2: the line "0::<path>".
std::optional<std::string_view> unified_cgroup_path(std::string_view proc_cgroup);
// The path of the process in the cgroup v1 hierarchy that holds `controller` (for example
// "memory"), alone or joined with others: "4:memory:/a" and "7:cpu,memory:/a" both give "/a".
std::optional<std::string_view> controller_cgroup_path(std::string_view proc_cgroup,
                                                       std::string_view controller);

// One line of /proc/<pid>/mountinfo:
//   36 31 0:32 /sub /sys/fs/cgroup/memory rw,relatime shared:5 - cgroup cgroup rw,memory
// with the kernel's octal escapes (\040 for a space, \011, \012, \134) undone.
struct MountEntry {
  // The folder of the mounted file system that appears at the mount point (field 4): "/" for
  // the whole of it, a subfolder for a bind mount or a mount made in a cgroup namespace.
  std::string root;
  std::string mount_point;
  std::string fstype;
  // The options of the file system (the last field), for cgroup v1 the controllers among them.
  std::string super_options;
};
// Absent when the line lacks a field or the separator "-" of the optional fields.
std::optional<MountEntry> mountinfo_entry(std::string_view line);

// Undoes the kernel's escapes of a mountinfo field: a backslash and three octal digits stand for
// one byte. A backslash followed by anything else stays as it is.
std::string unescape_mount_field(std::string_view field);

// The file that counts the OOM kills of the memory cgroup that a /proc/<pid>/cgroup content
// names, among the mounts of a /proc/self/mountinfo content of the same reader. When the memory
// controller sits in a cgroup v1 hierarchy (a line with "memory" among its controllers), it is
// memory.oom_control in the folder of that cgroup under a mount of fstype cgroup with "memory"
// among its options; otherwise memory.events in the folder of the "0::" path under a cgroup2
// mount. A mount shows only the part of the hierarchy below its root, so the path is joined
// relative to the root of the mount that covers it (the deepest such root when there are
// several). Absent when no mounted folder holds the cgroup, or when its path leaves the mount
// (a ".." component, as a process outside the reader's cgroup namespace shows). The file itself
// may still be missing: cgroup v2 has no memory.events in the root cgroup or where the memory
// controller is not enabled.
std::optional<std::string> oom_kill_counter_path(std::string_view proc_cgroup,
                                                 std::string_view mountinfo);

// The end of a process as the stat texts of its threads show it. On Linux a process's own entry,
// /proc/<pid>/stat, is its main thread's: once that thread has ended it is a zombie whose field
// 52 (exit_code) is that thread's own status, and the process's status is the one that its other
// threads carry as they end with it (a fatal signal, exit_group). The kernel records a status as a
// thread ends: PF_EXITING (field 9) shows first, the status (field 52) follows, and the process's
// memory goes last (the virtual size, field 23, reads 0 then).

// Field 52 of a zombie (field 3 reads Z or X).
std::optional<int> zombie_status(std::string_view stat);

// The status of a process that is ending or has ended, from its own stat text: a zombie's as
// zombie_status gives it; while it ends, a status other than 0 once PF_EXITING shows, and 0 only
// once its memory is gone too (before that a 0 is a status not recorded yet).
std::optional<int> ending_status(std::string_view stat);

// Whether a main thread has ended (a zombie) while the process still counts other threads
// (field 20). Only then do the other threads' texts tell anything that the main one does not.
bool main_thread_ended_with_others_left(std::string_view stat);

// One of the other threads: whether it has started to end (PF_EXITING or PF_SIGNALED in field
// 9, or SIGKILL among its pending signals, field 31, which is how the end of a process reaches
// each thread), and the status it recorded once it exited. Absent when the text does not read.
struct ThreadEnd {
  bool ending = false;
  std::optional<int> status;
  bool operator==(const ThreadEnd&) const = default;
};
std::optional<ThreadEnd> thread_end(std::string_view stat);

// What one look at a process whose end may be under way decides.
struct EndDecision {
  enum class Kind {
    NoAnswerYet,      // running, or ending with no status recorded yet: look again later
    Status,           // `status` is the process's wait status
    MainThreadFirst,  // its main thread ended on its own: the entry's status is that thread's
  };
  Kind kind = Kind::NoAnswerYet;
  int status = 0;
  // The status came from the other threads, which carry the process's, not from the entry.
  bool from_other_threads = false;
};

// Decides from the text of the process's own entry (`main_thread`) and, where
// main_thread_ended_with_others_left(main_thread) holds, those of its other threads as listed in
// its task folder at the same look (threads already released are simply missing).
// `main_thread_first_seen` says that an earlier look found the main thread ended while others
// went on: from then on the entry's own status is never the process's, and only the other
// threads can tell it. A 0 that the entry shows is decided as a status here; whether this reader
// may see field 52 at all (it reads 0 without ptrace access) is for the caller to check.
//
// The limit of this decision: when the main thread ends first and the last other thread has also
// been released before a look, the entry is a zombie with no threads besides, and its field 52 is
// the main thread's own 0 (kernels before 6.9 never put the process's status there). Such an
// entry cannot be told from a clean exit by any text in /proc. When an earlier look saw the main
// thread end first, this is MainThreadFirst, never a status; when no look did, it reads as a
// clean exit.
EndDecision decide_end(std::string_view main_thread, std::span<const std::string_view> others,
                       bool main_thread_first_seen);

}  // namespace oak::platform
