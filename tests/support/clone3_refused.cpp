// Runs a program under a system call filter that answers clone3 with EPERM, as the seccomp
// profiles of older container runtimes do (they predate clone3 and refuse what they do not
// know). The C library's posix_spawn then fails, since it falls back to clone only on ENOSYS;
// fork, which uses clone, still works.
//
//   oak_clone3_refused <program> [arguments...]
//
// Exit status 64 for a bad command line, 65 when the filter cannot be installed, 66 when the
// program cannot be executed.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_AARCH64;
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  sock_filter filter[] = {
      // Calls of another architecture's table pass untouched.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                     .filter = filter};
  // Without privileges a filter needs no_new_privs; the program keeps both across its exec.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    fprintf(stderr, "cannot install the filter: %s\n", strerror(errno));
    return 65;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "cannot execute %s: %s\n", argv[1], strerror(errno));
  return 66;
}
