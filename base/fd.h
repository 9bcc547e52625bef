// Owned file descriptors and whole-buffer writes.
#pragma once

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

}  // namespace oak
