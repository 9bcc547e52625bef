// oak_crash_frames: the watchdog's helper that finds a crashed game's core and unwinds its
// crashing thread, apart from the watchdog, so that a hostile or broken core can cost it nothing
// but this process.
//
//   oak_crash_frames [--answer-fd=<n>]
//
// Reads one request (crash/frames_protocol.h) on standard input and writes one answer to
// standard output, or to descriptor <n>. Exits 0 whenever it answered, 2 on a bad command line
// or request. It bounds itself: past HELPER_BOUND from its start it answers with what it has and
// ends, and its address space is capped.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/file.h"
#include "core_dump/core_finder.h"
#include "core_dump/frames.h"
#include "crash/frames_protocol.h"

namespace {

using namespace oak;
using namespace oak::core_dump;
using namespace oak::crash;

constexpr int USAGE_ERROR = 2;
// Enough for the unwinder's reading of a large core and its modules; a core that would make it
// ask for more ends the unwinding, not the machine.
constexpr rlim_t ADDRESS_SPACE_CAP = rlim_t{768} << 20;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory alone is larger than any such cap; a sanitizer build is only
// tested, never shipped.
constexpr bool CAP_ADDRESS_SPACE = false;
#else
constexpr bool CAP_ADDRESS_SPACE = true;
#endif
// The unwinding stops a little before the bound, so that its frames so far can still be told.
constexpr auto UNWIND_MARGIN = std::chrono::milliseconds(150);
// How long a core that the kernel is still writing is waited for, at most.
constexpr auto DUMP_WAIT = std::chrono::milliseconds(800);

// The one answer this process gives: whichever of the main thread and the bound's guard comes
// first writes it and ends the process.
class Answerer {
 public:
  explicit Answerer(int fd) : fd_(fd) {}

  void set_fallback(FramesAnswer answer) {
    const std::lock_guard lock(mutex_);
    fallback_ = crash::frames_answer_text(answer);
  }

  [[noreturn]] void answer(const FramesAnswer& answer) {
    answer_with(crash::frames_answer_text(answer));
  }

  [[noreturn]] void answer_fallback() {
    std::string text;
    {
      const std::lock_guard lock(mutex_);
      text = fallback_;
    }
    answer_with(std::move(text));
  }

 private:
  [[noreturn]] void answer_with(std::string text) {
    if (answered_.exchange(true)) {
      for (;;) ::pause();  // the other thread is writing and ends the process
    }
    text += '\n';
    (void)write_all(fd_, text);
    std::_Exit(0);
  }

  int fd_;
  std::mutex mutex_;
  std::string fallback_;
  std::atomic<bool> answered_{false};
};

std::string bound_text(std::chrono::milliseconds bound) {
  return fmt::format("{} s", static_cast<double>(bound.count()) / 1000.0);
}

[[noreturn]] void usage_error(std::string_view message) {
  std::fprintf(stderr, "oak_crash_frames: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::exit(USAGE_ERROR);
}

std::string read_request() {
  std::string text;
  char buffer[4096];
  while (text.size() <= MAX_DOCUMENT_SIZE) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) usage_error(fmt::format("cannot read the request: {}", errno_text(errno)));
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// Waits, until `until` at the latest, for the kernel to finish writing the core of `pid`: a
// thread other than the main one that dumps the core keeps the process alive until the core is
// written, while the main thread's end may already have woken the watchdog. The process's
// descriptor becomes readable once no thread of it runs any more; one that is gone already has
// ended. No polling: one bounded wait.
void wait_for_the_dump(pid_t pid, std::chrono::steady_clock::time_point until) {
  const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return;
  pollfd entry{.fd = process.get(), .events = POLLIN, .revents = 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready >= 0 || errno != EINTR) return;
  }
}

std::string hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // libdw must never reach a debuginfod server, whatever the environment says.
  ::unsetenv("DEBUGINFOD_URLS");
  if (CAP_ADDRESS_SPACE) {
    const rlimit address_space = {ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP};
    ::setrlimit(RLIMIT_AS, &address_space);
  }
  // A crash of this helper must not leave a core where the game's would be looked for.
  const rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  int answer_fd = STDOUT_FILENO;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    constexpr std::string_view ANSWER_FD = "--answer-fd=";
    if (!argument.starts_with(ANSWER_FD)) usage_error(fmt::format("unknown argument {}", argument));
    const std::string_view number = argument.substr(ANSWER_FD.size());
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), answer_fd);
    if (error != std::errc() || end != number.data() + number.size() || answer_fd < 0 ||
        ::fcntl(answer_fd, F_GETFD) < 0) {
      usage_error(fmt::format("{} is not an open descriptor", number));
    }
  }

  auto request = crash::parse_frames_request(read_request());
  if (!request) usage_error(request.error().full_form());

  static Answerer answerer(answer_fd);
  const auto pattern = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_pattern");
  // A core that systemd-coredump stores is awaited a while first.
  const auto store_wait =
      pattern && pipes_to_systemd_coredump(*pattern) ? STORE_WAIT : std::chrono::milliseconds(0);
  const auto bound = HELPER_BOUND + store_wait;
  answerer.set_fallback(
      {{}, fmt::format("the core was not found within {}", bound_text(bound)), {}});
  std::thread([deadline = started + bound] {
    std::this_thread::sleep_until(deadline);
    answerer.answer_fallback();
  }).detach();

  if (!pattern) {
    answerer.answer(
        {{}, fmt::format("the core pattern cannot be read: {}", errno_text(pattern.error())), {}});
  }
  const auto uses_pid = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_uses_pid");
  const bool appends_pid = uses_pid && !uses_pid->empty() && uses_pid->front() != '0';

  const auto unwind_deadline = started + bound - UNWIND_MARGIN;
  if (request->core_dumped) wait_for_the_dump(request->pid, started + store_wait + DUMP_WAIT);
  auto core =
      find_core(*request, *pattern, appends_pid, hostname(), started + store_wait, unwind_deadline);
  if (!core) answerer.answer({{}, std::move(core.error()), {}});

  answerer.set_fallback(
      {core->path, fmt::format("the unwinding did not finish within {}", bound_text(bound)), {}});
  auto frames = crashing_thread_frames(core->file.get(), request->executable, unwind_deadline);
  if (!frames) {
    answerer.answer({core->path, fmt::format("no frames: {}", frames.error().full_form()), {}});
  }
  answerer.answer({core->path, {}, std::move(*frames)});
}
