#include "platform/proc_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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

Result<std::optional<ProcessEntry>> read_process_entry(int folder, pid_t pid) {
  using Read = Result<std::optional<ProcessEntry>>;
  // A process that has been reaped answers ESRCH through its folder, ENOENT by name.
  const auto unread = [&](const char* name, int code) -> Read {
    if (code == ESRCH || code == ENOENT) return std::nullopt;
    return fail(Error::from_syscall(fmt::format("read /proc/{}/{}", pid, name), code));
  };
  // /proc/<tid> exists for every thread id too, although no listing shows it; only the thread
  // group leader, whose id is the process id, is a process.
  auto status = read_file_at(folder, "status");
  if (!status) return unread("status", status.error());
  if (thread_group_id(*status) != static_cast<std::uint32_t>(pid)) return std::nullopt;

  auto comm = read_file_at(folder, "comm");
  if (!comm) return unread("comm", comm.error());
  if (comm->ends_with('\n')) comm->pop_back();
  auto stat = read_file_at(folder, "stat");
  if (!stat) return unread("stat", stat.error());

  ProcessEntry entry{.executable_path = std::nullopt,
                     .name = std::move(*comm),
                     .kernel_thread = flagged_kernel_thread(*stat),
                     .parent = parent_pid(*stat)};
  // Fails for kernel threads and zombies (no executable) and for processes that we may not
  // inspect (another user's, without CAP_SYS_PTRACE).
  if (auto path = read_executable_at(folder)) entry.executable_path = std::move(*path);
  return entry;
}

bool runs_file_at(int folder, const std::string& path) {
  if (folder < 0) return false;
  // The exe link leads to the file the process runs even where its path means nothing here;
  // O_PATH opens it without reading, for fstat alone.
  const UniqueFd running_file(::openat(folder, "exe", O_PATH | O_CLOEXEC));
  struct stat running {};
  struct stat expected {};
  if (!running_file.valid() || ::fstat(running_file.get(), &running) != 0) return false;
  if (::stat(path.c_str(), &expected) != 0) return false;
  return running.st_dev == expected.st_dev && running.st_ino == expected.st_ino;
}

}  // namespace oak::platform
