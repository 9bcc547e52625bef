// Loaded with LD_PRELOAD into the watchdog, this library plays a helper that SIGKILL does not end
// in time, as a process in uninterruptible sleep (a flush to a stalled disk or a network home)
// lives on after SIGKILL until the sleep ends: a SIGKILL sent through pidfd_send_signal stops the
// process instead, so that it stays, unreaped, until the test ends it. With OAK_STALL_BEFORE_EXEC
// set, a child started through execveat also stops itself just before its exec, as one whose
// exec reads a program from a stalled disk. Every other call passes through to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include "tests/support/preload_syscall.h"

namespace {

using SyscallFunction = long (*)(long, ...);

// Read at load, so that a forked child needs no getenv.
const bool stall_before_exec = getenv("OAK_STALL_BEFORE_EXEC") != nullptr;

}  // namespace

extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  auto arguments = oak::testing::syscall_arguments(list);
  va_end(list);
  if (number == SYS_pidfd_send_signal && arguments[1] == SIGKILL) arguments[1] = SIGSTOP;
  if (number == SYS_execveat && stall_before_exec) raise(SIGSTOP);
  static const auto real = reinterpret_cast<SyscallFunction>(dlsym(RTLD_NEXT, "syscall"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
              arguments[5]);
}
