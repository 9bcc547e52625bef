// A stand-in Wanderly client built with symbols and frame pointers, that dies of a real SIGSEGV
// in a function named render_frame, called from a worker thread's function named worker: the
// crash whose core the crash frames helper must find and unwind.
//
//   oak_crashing_client [--core-limit <bytes>|unlimited] [--wait-stdin] [--allocate-mib <n>]
//
// --core-limit sets its own soft RLIMIT_CORE (at most the hard one) before anything else. With
// --wait-stdin the main thread first reads standard input until a line or its end, so that a
// test can attach before the crash. --allocate-mib writes n MiB (1 to 4096) of memory first, so
// that the core is that much larger. A bad command line exits with status 64.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

constexpr int USAGE_ERROR = 64;

bool parse_number(std::string_view text, unsigned long long& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

void wait_for_line() {
  char byte = 0;
  for (;;) {
    const ssize_t count = read(0, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR) || byte == '\n') return;
  }
}

}  // namespace

// Plain C names, not inlined, so that the frames name them exactly.
extern "C" {

// A real fault through a null pointer, which the compiler cannot see coming.
__attribute__((noinline)) void render_frame(int* target) {
  int* volatile pointer = target;
  *pointer = 1;
}

__attribute__((noinline)) void* worker(void*) {
  render_frame(nullptr);
  return nullptr;
}
}

int main(int argc, char** argv) {
  bool wait_stdin = false;
  unsigned long long allocate_mib = 0;
  for (int index = 1; index < argc; ++index) {
    const std::string_view option = argv[index];
    if (option == "--wait-stdin") {
      wait_stdin = true;
    } else if (option == "--core-limit" && index + 1 < argc) {
      const std::string_view value = argv[++index];
      rlimit limit = {};
      getrlimit(RLIMIT_CORE, &limit);
      unsigned long long bytes = 0;
      if (value == "unlimited") {
        limit.rlim_cur = limit.rlim_max;
      } else if (parse_number(value, bytes)) {
        limit.rlim_cur = bytes;
      } else {
        return USAGE_ERROR;
      }
      if (setrlimit(RLIMIT_CORE, &limit) != 0) return USAGE_ERROR;
    } else if (option == "--allocate-mib" && index + 1 < argc) {
      if (!parse_number(argv[++index], allocate_mib) || allocate_mib < 1 || allocate_mib > 4096) {
        return USAGE_ERROR;
      }
    } else {
      return USAGE_ERROR;
    }
  }
  if (allocate_mib > 0) {
    const std::size_t size = allocate_mib << 20;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return USAGE_ERROR;
    std::memset(memory, 0x5a, size);
    asm volatile("" : : "r"(memory) : "memory");
  }
  if (wait_stdin) wait_for_line();
  // Whatever this process inherited, the fault must kill it.
  signal(SIGSEGV, SIG_DFL);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, worker, nullptr) != 0) return USAGE_ERROR;
  pthread_join(thread, nullptr);
  return USAGE_ERROR;
}
