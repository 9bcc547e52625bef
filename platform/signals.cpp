#include "platform/signals.h"

#include <fmt/format.h>

namespace oak::platform {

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

std::string signal_text(int number) {
  auto name = signal_name(LINUX_SIGNALS, number);
  if (!name || !name->starts_with("SIG")) return fmt::format("signal {}", number);
  return std::move(*name);
}

}  // namespace oak::platform
