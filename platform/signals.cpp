#include "platform/signals.h"

#include <errno.h>
#include <fmt/format.h>
#include <pthread.h>

namespace oak::platform {
namespace {

std::optional<int> take_pending(const sigset_t& set) {
  const timespec none{};
  for (;;) {
    const int signal = ::sigtimedwait(&set, nullptr, &none);
    if (signal > 0) return signal;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace

constinit const SignalTable LINUX_SIGNALS = {
    .names = {"",         "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP",   "SIGABRT",
              "SIGBUS",   "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV", "SIGUSR2",   "SIGPIPE",
              "SIGALRM",  "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP",   "SIGTSTP",
              "SIGTTIN",  "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF",
              "SIGWINCH", "SIGIO",   "SIGPWR",    "SIGSYS"},
    // The kernel has 64 signals; glibc keeps 32 and 33 for its threads.
    .realtime_min = 34,
    .realtime_max = 64,
};

std::optional<std::string> signal_name(const SignalTable& signals, int number) {
  const int named = static_cast<int>(signals.names.size()) - 1;
  if (number >= 1 && number <= named) {
    return std::string(signals.names[static_cast<std::size_t>(number)]);
  }
  if (number <= named || number > signals.realtime_max) return std::nullopt;
  // Named by the number alone, so that an exit description reads "signal 32".
  if (number < signals.realtime_min) return std::to_string(number);
  // bash's boundary: offsets up to half the range count from SIGRTMIN, the rest from SIGRTMAX.
  const int offset = number - signals.realtime_min;
  const int from_max = signals.realtime_max - number;
  if (offset == 0) return "SIGRTMIN";
  if (from_max == 0) return "SIGRTMAX";
  if (offset <= (signals.realtime_max - signals.realtime_min) / 2) {
    return fmt::format("SIGRTMIN+{}", offset);
  }
  return fmt::format("SIGRTMAX-{}", from_max);
}

std::vector<int> stray_signals(const SignalTable& signals) {
  constexpr std::string_view STRAY_NAMES[] = {"SIGUSR1",   "SIGUSR2",   "SIGALRM",
                                              "SIGVTALRM", "SIGPROF",   "SIGIO",
                                              "SIGPWR",    "SIGSTKFLT", "SIGXCPU"};
  std::vector<int> numbers;
  for (std::size_t number = 1; number < signals.names.size(); ++number) {
    for (const std::string_view name : STRAY_NAMES) {
      if (signals.names[number] == name) numbers.push_back(static_cast<int>(number));
    }
  }
  for (int number = signals.realtime_min; number <= signals.realtime_max; ++number) {
    numbers.push_back(number);
  }
  return numbers;
}

sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

sigset_t stray_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : stray_signals(LINUX_SIGNALS)) sigaddset(&set, signal);
  return set;
}

std::optional<int> take_termination_signal() { return take_pending(termination_signal_set()); }

void take_over_signals() {
  // The mask first, so that no signal taken by the watch can end the process while the
  // dispositions are being set. SIG_SETMASK: whatever the launcher blocked is unblocked.
  sigset_t taken = termination_signal_set();
  const sigset_t stray = stray_signal_set();
  sigorset(&taken, &taken, &stray);
  pthread_sigmask(SIG_SETMASK, &taken, nullptr);
  // Only SIG_IGN survives an exec, so defaults undo whatever the launcher ignored. A blocked
  // signal is queued even where it is ignored, but the watch does not rely on that.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGCHLD || sigismember(&taken, signal) == 1)
      ::sigaction(signal, &action, nullptr);
  }
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
  ::sigaction(SIGTTOU, &action, nullptr);
  // A write beyond the file-size limit raises SIGXFSZ in the writer. Ignored, the write fails
  // with EFBIG instead and the logger drops the line; taken like a stray signal, each logged
  // signal would raise the next one.
  ::sigaction(SIGXFSZ, &action, nullptr);
}

std::optional<int> take_stray_signal() { return take_pending(stray_signal_set()); }

std::string signal_text(int number) {
  auto name = signal_name(LINUX_SIGNALS, number);
  if (!name || !name->starts_with("SIG")) return fmt::format("signal {}", number);
  return std::move(*name);
}

}  // namespace oak::platform
