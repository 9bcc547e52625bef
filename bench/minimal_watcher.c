/* The floor for the start-up figures of the waiting benchmark: a watcher that does nothing but
   open a pidfd for its argument and block in poll until that process ends. */
#define _GNU_SOURCE
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int fd = (int)syscall(SYS_pidfd_open, atoi(argv[1]), 0);
  if (fd < 0) return 1;
  struct pollfd entry = {.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&entry, 1, -1) == 1 ? 0 : 1;
}
