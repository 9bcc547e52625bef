#include <climits>
#include <string_view>

#include "platform/proc_linux.h"
#include "platform/proc_text_linux.h"
#include "platform/process_table.h"

namespace oak::platform {

// The kernel keeps TASK_COMM_LEN (16) bytes including the terminating zero.
std::size_t process_name_limit() { return 15; }

std::optional<ProcessEntry> find_process(std::uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return std::nullopt;
  // Every read below goes through this one folder descriptor, so the entry describes a single
  // process even when the pid ends and is reused meanwhile: the reads then fail instead.
  auto folder = open_proc_folder(static_cast<pid_t>(pid));
  if (!folder) return std::nullopt;

  // /proc/<tid> exists for every thread id too, although no listing shows it; only the thread
  // group leader, whose id is the process id, is a process.
  auto status = read_proc_file(folder->get(), "status");
  if (!status || thread_group_id(*status) != pid) return std::nullopt;

  auto comm = read_proc_file(folder->get(), "comm");
  if (!comm) return std::nullopt;
  if (comm->ends_with('\n')) comm->pop_back();

  ProcessEntry entry{.executable_path = std::nullopt, .name = std::move(*comm)};
  // Fails for kernel threads and zombies (no executable) and for processes that we may not
  // inspect (another user's, without CAP_SYS_PTRACE).
  if (auto path = read_proc_link(folder->get(), "exe")) {
    // The kernel appends this to the target when the executable file has been removed (or
    // replaced by a new file under the same name); the process still runs the old one.
    constexpr std::string_view DELETED = " (deleted)";
    if (path->ends_with(DELETED)) path->resize(path->size() - DELETED.size());
    entry.executable_path = std::move(*path);
  }
  return entry;
}

}  // namespace oak::platform
