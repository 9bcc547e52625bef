// Loaded with LD_PRELOAD into a program under test, this library makes the program see Linux 5.3,
// the oldest kernel with pidfd_open and so the oldest the watch runs on, wherever the program
// calls into the C library for something newer. Each call answers as that kernel (or the C
// library on it) does:
// - ioctl(PIDFD_GET_INFO) fails with ENOTTY (6.13), so the exit status of a process that is not
//   the program's child can come only from its zombie in /proc;
// - pidfd_open refuses every flag (PIDFD_NONBLOCK 5.10, PIDFD_THREAD 6.9) with EINVAL;
// - close_range (5.9, CLOSE_RANGE_CLOEXEC 5.11) fails with ENOSYS;
// - waitid(P_PIDFD) (5.4) fails with EINVAL, an unknown id type;
// - faccessat with a flag beyond AT_EACCESS and AT_SYMLINK_NOFOLLOW fails with EINVAL: the C
//   library needs faccessat2 (5.8) for those and refuses them without it;
// - madvise(MADV_POPULATE_READ) (5.14) fails with EINVAL.
// Every other call passes through to the C library. The library is inherited with the
// environment by the programs that the program under test starts.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "tests/support/preload_syscall.h"

namespace {

// PIDFD_GET_INFO is _IOWR(0xFF, 11, ...), whatever the size of the structure that a caller
// passes with it.
constexpr unsigned PIDFS_IOCTL_TYPE = 0xFF;
constexpr unsigned PIDFD_GET_INFO_NUMBER = 11;

// P_PIDFD of <sys/wait.h> and MADV_POPULATE_READ of <sys/mman.h>, for headers without them.
constexpr int P_PIDFD_TYPE = 3;
constexpr int MADV_POPULATE_READ_ADVICE = 22;

using IoctlFunction = int (*)(int, unsigned long, ...);
using SyscallFunction = long (*)(long, ...);
using WaitidFunction = int (*)(idtype_t, id_t, siginfo_t*, int);
using FaccessatFunction = int (*)(int, const char*, int, int);
using MadviseFunction = int (*)(void*, size_t, int);

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int refuse(int error) {
  errno = error;
  return -1;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list list;
  va_start(list, request);
  void* argument = va_arg(list, void*);
  va_end(list);
  if (_IOC_TYPE(request) == PIDFS_IOCTL_TYPE && _IOC_NR(request) == PIDFD_GET_INFO_NUMBER) {
    return refuse(ENOTTY);
  }
  static const auto real = next<IoctlFunction>("ioctl");
  if (real == nullptr) return refuse(ENOSYS);
  return real(fd, request, argument);
}

extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  auto arguments = oak::testing::syscall_arguments(list);
  va_end(list);
  if (number == SYS_pidfd_open && arguments[1] != 0) return refuse(EINVAL);
  if (number == SYS_close_range) return refuse(ENOSYS);
  static const auto real = next<SyscallFunction>("syscall");
  if (real == nullptr) return refuse(ENOSYS);
  return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
              arguments[5]);
}

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (static_cast<int>(type) == P_PIDFD_TYPE) return refuse(EINVAL);
  static const auto real = next<WaitidFunction>("waitid");
  if (real == nullptr) return refuse(ENOSYS);
  return real(type, id, info, options);
}

extern "C" int faccessat(int folder, const char* path, int mode, int flags) {
  if ((flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW)) != 0) return refuse(EINVAL);
  static const auto real = next<FaccessatFunction>("faccessat");
  if (real == nullptr) return refuse(ENOSYS);
  return real(folder, path, mode, flags);
}

extern "C" int madvise(void* address, size_t length, int advice) {
  if (advice == MADV_POPULATE_READ_ADVICE) return refuse(EINVAL);
  static const auto real = next<MadviseFunction>("madvise");
  if (real == nullptr) return refuse(ENOSYS);
  return real(address, length, advice);
}
