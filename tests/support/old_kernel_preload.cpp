// Loaded with LD_PRELOAD into a program under test, this library makes the program see a kernel
// from before Linux 6.13 as far as the exit watch is concerned: ioctl(PIDFD_GET_INFO) fails with
// ENOTTY, the answer of a kernel that does not know the request, so the exit status of a process
// that is not the program's child can come only from its zombie in /proc. Every other ioctl
// passes through to the C library. Likewise pidfd_open refuses PIDFD_THREAD with EINVAL, as
// kernels before 6.9 (Debian 12's 6.1) do, so that a pidfd can name a whole process only.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace {

// PIDFD_GET_INFO is _IOWR(0xFF, 11, ...), whatever the size of the structure that a caller
// passes with it.
constexpr unsigned PIDFS_IOCTL_TYPE = 0xFF;
constexpr unsigned PIDFD_GET_INFO_NUMBER = 11;

using IoctlFunction = int (*)(int, unsigned long, ...);
using SyscallFunction = long (*)(long, ...);

// PIDFD_THREAD of <linux/pidfd.h>.
constexpr long PIDFD_THREAD_FLAG = O_EXCL;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list list;
  va_start(list, request);
  void* argument = va_arg(list, void*);
  va_end(list);
  if (_IOC_TYPE(request) == PIDFS_IOCTL_TYPE && _IOC_NR(request) == PIDFD_GET_INFO_NUMBER) {
    errno = ENOTTY;
    return -1;
  }
  static const auto real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, request, argument);
}

// Every syscall() of the program under test passes at most five arguments (pidfd_open,
// pidfd_send_signal, close_range, execveat), which all come in registers; a sixth would be read
// from the caller's stack, beyond what it passed.
extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long arguments[6] = {};
  for (int i = 0; i < 5; ++i) arguments[i] = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_open && (arguments[1] & PIDFD_THREAD_FLAG) != 0) {
    errno = EINVAL;
    return -1;
  }
  static const auto real = reinterpret_cast<SyscallFunction>(dlsym(RTLD_NEXT, "syscall"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
              arguments[5]);
}
