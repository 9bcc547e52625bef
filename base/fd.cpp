#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace oak {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close(2) fails, so it is never retried.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

ConsoleStream ConsoleStream::open(int fd) {
  struct stat inherited {};
  const int flags = ::fcntl(fd, F_GETFL);
  // A stream that is not open, or not for writing, fails on write as it always did.
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &inherited) != 0) {
    return ConsoleStream(Mode::Inherited, fd, UniqueFd(), 0);
  }
  if (S_ISSOCK(inherited.st_mode)) return ConsoleStream(Mode::Socket, fd, UniqueFd(), 0);
  if (!S_ISFIFO(inherited.st_mode) && !(S_ISCHR(inherited.st_mode) && ::isatty(fd) == 1)) {
    return ConsoleStream(Mode::Inherited, fd, UniqueFd(), 0);
  }
  // Opening /proc/self/fd/N makes a new open file description of the same pipe or terminal,
  // whose flags are this process's own. O_NOCTTY: a terminal must not become this process's
  // controlling terminal by being opened.
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  UniqueFd reopened(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!reopened.valid()) return ConsoleStream(Mode::Closed, fd, UniqueFd(), errno);
  struct stat own {};
  if (::fstat(reopened.get(), &own) != 0 || own.st_dev != inherited.st_dev ||
      own.st_ino != inherited.st_ino) {
    return ConsoleStream(Mode::Closed, fd, UniqueFd(), ENXIO);
  }
  return ConsoleStream(Mode::Reopened, fd, std::move(reopened), 0);
}

std::expected<bool, int> ConsoleStream::write(std::string_view bytes) const {
  if (mode_ == Mode::Closed) return false;
  const int target = mode_ == Mode::Reopened ? reopened_.get() : fd_;
  while (!bytes.empty()) {
    const ssize_t written = mode_ == Mode::Socket ? ::send(target, bytes.data(), bytes.size(),
                                                           MSG_DONTWAIT | MSG_NOSIGNAL)
                                                  : ::write(target, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return std::unexpected(errno);
    }
    if (written == 0) return false;
    // After a short write the next one answers EAGAIN at once if the stream is still full.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace oak
