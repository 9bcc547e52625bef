// The stand-in Wanderly client of the tests: it ends the way it is told to.
//
//   oak_standin_client [--wait-stdin] [--core] [--main-thread-first | --main-thread-ends-on-line]
//                      [--threads <n>] <action>
//
// <action> is exit:<n> (exit with status n), signal:<NAME> or signal:<number> (die of that
// signal, e.g. SIGSEGV, SIGKILL or 40, a real-time signal) or sleep (wait until killed). With
// --wait-stdin it first reads standard input until a line or end of file arrives, so a test can
// attach its watch before the end. Without --core no core file is written whatever the machine's
// settings; with it the core size limit is raised as far as allowed. With --main-thread-first the
// main thread starts a second thread that waits and acts, and then ends itself with pthread_exit,
// so that the process lives on without its main thread. --main-thread-ends-on-line does the same
// once a first line arrives on standard input (the worker then waits for the next one with
// --wait-stdin), so that the main thread ends while a watch is already on the process. With
// --threads <n> it first starts n more threads (1 to 64) that only wait, so that the end takes
// down a process of several threads. A bad command line exits with status 64.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int USAGE_ERROR = 64;

void wait_for_line() {
  char byte = 0;
  for (;;) {
    const ssize_t count = read(0, &byte, 1);
    if (count == 0 || (count < 0 && errno != EINTR) || byte == '\n') return;
  }
}

// A real fault, not a raised signal; the sanitizers must not turn it into a report.
__attribute__((no_sanitize("undefined"))) void dereference_null() {
  int* volatile pointer = nullptr;
  *pointer = 1;
}

[[noreturn]] void die_of(int signal) {
  // Whatever this process inherited or a sanitizer installed, the signal must kill it.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  if (signal == SIGSEGV) dereference_null();
  raise(signal);
  abort();
}

int signal_number(std::string_view name) {
  int number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error == std::errc() && end == name.data() + name.size()) {
    return number >= 1 && number <= SIGRTMAX ? number : 0;
  }
  for (int signal = 1; signal < 32; ++signal) {
    const char* abbreviation = sigabbrev_np(signal);
    if (abbreviation && name.starts_with("SIG") && name.substr(3) == abbreviation) return signal;
  }
  return 0;
}

constexpr int NOT_KILLED = 70;

// Each step is a private anonymous mapping of its own, written in full, so that every page is
// committed and charged to the process's memory cgroup at once; nothing is ever given back. Plain
// mappings rather than the heap, so that no allocator (a sanitizer's included) keeps memory
// aside or fails first.
int allocate_until_killed() {
  constexpr std::size_t STEP = std::size_t{1} << 20;
  constexpr std::size_t MOST = std::size_t{1} << 30;
  for (std::size_t total = 0; total < MOST;) {
    void* chunk = mmap(nullptr, STEP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) break;
    std::memset(chunk, 0x5a, STEP);
    // The writes must happen although nothing reads them back.
    asm volatile("" : : "r"(chunk) : "memory");
    total += STEP;
  }
  return NOT_KILLED;
}

struct Plan {
  bool wait_stdin = false;
  std::string_view action;
};

// Waits if told to, then ends the process the way the action says; returns only on a bad action
// or an allocation that was never stopped.
int act(const Plan& plan) {
  if (plan.wait_stdin) wait_for_line();
  const std::string_view action = plan.action;
  if (action.starts_with("exit:")) {
    const std::string_view number = action.substr(5);
    int status = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), status);
    if (error != std::errc() || end != number.data() + number.size() || status < 0 ||
        status > 255) {
      return USAGE_ERROR;
    }
    std::exit(status);
  }
  if (action.starts_with("signal:")) {
    const int signal = signal_number(action.substr(7));
    if (signal == 0) return USAGE_ERROR;
    die_of(signal);
  }
  if (action == "sleep") {
    for (;;) pause();
  }
  if (action == "allocate") return allocate_until_killed();
  return USAGE_ERROR;
}

void* act_in_thread(void* plan) { std::exit(act(*static_cast<const Plan*>(plan))); }

void* idle_thread(void*) {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Static: the worker reads it after the main thread has ended.
  static Plan plan;
  bool core = false;
  bool main_thread_first = false;
  int idle_threads = 0;
  bool main_thread_waits = false;
  int index = 1;
  for (; index < argc && std::string_view(argv[index]).starts_with("--"); ++index) {
    const std::string_view option = argv[index];
    if (option == "--wait-stdin") {
      plan.wait_stdin = true;
    } else if (option == "--core") {
      core = true;
    } else if (option == "--main-thread-first") {
      main_thread_first = true;
    } else if (option == "--main-thread-ends-on-line") {
      main_thread_first = true;
      main_thread_waits = true;
    } else if (option == "--threads" && index + 1 < argc) {
      const std::string_view count = argv[++index];
      const auto [end, error] =
          std::from_chars(count.data(), count.data() + count.size(), idle_threads);
      if (error != std::errc() || end != count.data() + count.size() || idle_threads < 1 ||
          idle_threads > 64) {
        return USAGE_ERROR;
      }
    } else {
      return USAGE_ERROR;
    }
  }
  if (index + 1 != argc) return USAGE_ERROR;
  plan.action = argv[index];

  rlimit limit = {};
  getrlimit(RLIMIT_CORE, &limit);
  limit.rlim_cur = core ? limit.rlim_max : 0;
  setrlimit(RLIMIT_CORE, &limit);

  for (int thread = 0; thread < idle_threads; ++thread) {
    pthread_t idle;
    if (pthread_create(&idle, nullptr, idle_thread, nullptr) != 0) return USAGE_ERROR;
  }
  if (main_thread_first) {
    // Read before the worker starts, so that the two never compete for a line.
    if (main_thread_waits) wait_for_line();
    pthread_t worker;
    if (pthread_create(&worker, nullptr, act_in_thread, &plan) != 0) return USAGE_ERROR;
    pthread_exit(nullptr);
  }
  return act(plan);
}
