// Owned file descriptors, whole-buffer writes, and console writes that never wait.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace oak {

// Sole owner of one file descriptor; closes it when destroyed. -1 means "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes the descriptor and reports the error of close(2), if any, as an errno code (0 for
  // none). Used where a failed close means that written data may not have reached the file.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, repeating writes interrupted by a signal and continuing after
// short writes. Fails with the operating-system error, or with "failed to write whole buffer"
// when a write makes no progress.
Result<void> write_all(int fd, std::string_view bytes);

// A standard stream that this process inherited (standard output or error), written so that no
// write ever waits: a launcher may hand over a pipe that nobody reads, or a terminal that is
// held. The inherited open file description is shared with others and is never changed; where a
// write to it could wait, the stream writes through a description of its own instead:
// - a pipe or FIFO, or a terminal: reopened through /proc/self/fd with O_NONBLOCK;
// - a socket: sent with MSG_DONTWAIT;
// - a regular file or another device: written as inherited, since such writes do not wait for a
//   reader (a reopened regular file would lose the shared offset and O_APPEND);
// - a descriptor that is not open for writing: written as inherited, so that the write fails as
//   it would have.
// When a pipe, FIFO or terminal cannot be reopened, nothing is written to it. A write is
// complete, or it is cut short where the stream would have to wait; the rest is dropped. Safe
// to use from any thread; the caller orders lines from several threads.
class ConsoleStream {
 public:
  // `fd` stays owned by the caller and must stay open as long as the stream is used.
  static ConsoleStream open(int fd);

  // True when all of `bytes` was written; false when some or all of it was dropped because the
  // stream would have had to wait, or could not be reopened (see reopen_error). Fails with the
  // errno code of a write that failed for another reason.
  std::expected<bool, int> write(std::string_view bytes) const;

  // The errno code with which the stream could not be reopened without blocking; 0 when it
  // was.
  int reopen_error() const { return reopen_error_; }

 private:
  enum class Mode { Inherited, Reopened, Socket, Closed };
  ConsoleStream(Mode mode, int fd, UniqueFd reopened, int reopen_error)
      : mode_(mode), fd_(fd), reopened_(std::move(reopened)), reopen_error_(reopen_error) {}
  Mode mode_;
  int fd_;
  UniqueFd reopened_;
  int reopen_error_;
};

}  // namespace oak
