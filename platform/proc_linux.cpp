#include "platform/proc_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace oak::platform {

std::expected<UniqueFd, int> open_proc_folder(pid_t pid) {
  const std::string path = fmt::format("/proc/{}", pid);
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno);
  return folder;
}

std::expected<std::string, int> read_proc_file(int folder, const char* name) {
  UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno);
  // Files under /proc report a size of 0, so read until the end whatever fstat says.
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

std::expected<std::string, int> read_proc_link(int folder, const char* name) {
  // readlink gives no length up front; a target that fills the whole buffer may be cut, so
  // grow the buffer until it does not.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace oak::platform
