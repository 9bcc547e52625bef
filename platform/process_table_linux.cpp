#include <climits>

#include "platform/proc_linux.h"
#include "platform/proc_text_linux.h"
#include "platform/process_table.h"

namespace oak::platform {

// The kernel keeps TASK_COMM_LEN (16) bytes including the terminating zero.
std::size_t process_name_limit() { return 15; }

std::optional<ProcessEntry> find_process(std::uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return std::nullopt;
  // Every read goes through this one folder descriptor, so the entry describes a single
  // process even when the pid ends and is reused meanwhile: the reads then fail instead.
  auto folder = open_proc_folder(static_cast<pid_t>(pid));
  if (!folder) return std::nullopt;
  return read_process_entry(folder->get(), static_cast<pid_t>(pid));
}

}  // namespace oak::platform
