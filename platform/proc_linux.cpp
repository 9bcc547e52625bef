#include "platform/proc_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

#include "base/file.h"
#include "platform/proc_text_linux.h"

namespace oak::platform {

std::expected<UniqueFd, int> open_proc_folder(pid_t pid) {
  const std::string path = fmt::format("/proc/{}", pid);
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno);
  return folder;
}

namespace {

// PF_KTHREAD of the kernel's task flags, which /proc/<pid>/stat shows as field 9.
constexpr unsigned long KERNEL_THREAD_FLAG = 0x00200000;

bool flagged_kernel_thread(std::string_view stat) {
  const auto flags = stat_field(stat, 9);
  if (!flags) return false;
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(flags->data(), flags->data() + flags->size(), value);
  return error == std::errc() && (value & KERNEL_THREAD_FLAG) != 0;
}

// Field 4 of /proc/<pid>/stat.
std::uint32_t parent_pid(std::string_view stat) {
  const auto field = stat_field(stat, 4);
  if (!field) return 0;
  std::uint32_t parent = 0;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), parent);
  return error == std::errc() && end == field->data() + field->size() ? parent : 0;
}

}  // namespace

std::expected<std::string, int> read_executable_at(int folder) {
  auto path = read_link_at(folder, "exe");
  constexpr std::string_view DELETED = " (deleted)";
  if (path && path->ends_with(DELETED)) path->resize(path->size() - DELETED.size());
  return path;
}

std::optional<ProcessEntry> read_process_entry(int folder, pid_t pid) {
  // /proc/<tid> exists for every thread id too, although no listing shows it; only the thread
  // group leader, whose id is the process id, is a process.
  auto status = read_file_at(folder, "status");
  if (!status || thread_group_id(*status) != static_cast<std::uint32_t>(pid)) return std::nullopt;

  auto comm = read_file_at(folder, "comm");
  if (!comm) return std::nullopt;
  if (comm->ends_with('\n')) comm->pop_back();
  auto stat = read_file_at(folder, "stat");
  if (!stat) return std::nullopt;

  ProcessEntry entry{.executable_path = std::nullopt,
                     .name = std::move(*comm),
                     .kernel_thread = flagged_kernel_thread(*stat),
                     .parent = parent_pid(*stat)};
  // Fails for kernel threads and zombies (no executable) and for processes that we may not
  // inspect (another user's, without CAP_SYS_PTRACE).
  if (auto path = read_executable_at(folder)) entry.executable_path = std::move(*path);
  return entry;
}

}  // namespace oak::platform
