// One process's entry in the operating system's process table, as the exit watch reads it for
// the process it is attached to (ExitWatch::entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace oak::platform {

struct ProcessEntry {
  // The executable the process runs, as the system reports it; absent when it cannot be read
  // (another user's process, a kernel thread, a zombie).
  std::optional<std::string> executable_path;
  // The process name as the system keeps it (raw bytes; on Linux cut to 15 bytes).
  std::string name;
  // A thread of the kernel itself: it runs no program and never ends like a process.
  bool kernel_thread = false;
  // The id of its parent process; 0 when it has none or it cannot be read.
  std::uint32_t parent = 0;
};

// The longest process name the system keeps (Linux's TASK_COMM_LEN, 16 bytes with the
// terminating zero); a name of exactly this length may be a cut one.
inline constexpr std::size_t PROCESS_NAME_LIMIT = 15;

// Whether the process whose /proc folder is `folder` (ExitWatch::proc_folder) runs the very file
// that `path` names, links followed: the same device and inode, whatever path each side sees it
// by (a process in a mount namespace of its own, a bind mount). The process's side is the file
// itself, opened through the kernel's link to it, not the path it reports. False when either
// cannot be looked at.
bool runs_file_at(int folder, const std::string& path);

}  // namespace oak::platform
