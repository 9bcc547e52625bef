// Reading one process's files under /proc (Linux only; used by the process table and the exit
// watch).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "platform/process_table.h"

namespace oak::platform {

// Opens the /proc folder of `pid`, close-on-exec. Files read through the returned descriptor
// belong to that one process: once it has been reaped they fail (ESRCH) even if the number has
// been given to a new process, so several reads through it never mix two processes. Fails with
// the errno code (ENOENT when there is no such pid).
std::expected<UniqueFd, int> open_proc_folder(pid_t pid);

// The executable that the process of `folder` runs, as its "exe" link names it, without the
// " (deleted)" that the kernel appends once the file has been removed (or replaced by a new file
// under the same name) while the process still runs the old one. Fails with the errno code.
std::expected<std::string, int> read_executable_at(int folder);

// The process-table entry of the process whose /proc folder is `folder` and whose id is `pid`.
// Absent when that process is gone (ESRCH, ENOENT) or `pid` names a thread rather than a
// process. Any other failure to read it (a full descriptor table) is an error naming the file,
// never taken for a process that is gone.
Result<std::optional<ProcessEntry>> read_process_entry(int folder, pid_t pid);

}  // namespace oak::platform
