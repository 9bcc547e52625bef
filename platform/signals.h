// How a host numbers its signals and encodes the stopped and continued wait statuses. The wait
// status layout is otherwise the same on Linux and macOS; both hosts' rules are plain data so
// that the description logic is tested with both on any host.
#pragma once

#include <array>
#include <string_view>

namespace oak::platform {

enum class ContinuedRule {
  // macOS: low 7 bits 0x7f and SIGCONT's number in bits 8 and up; the stop signal is the
  // status shifted right by 8, sign preserved.
  SigcontInStopBits,
  // Linux: the single value 0xffff; the stop signal is bits 8 to 15.
  AllOnes,
};

struct SignalTable {
  // names[n] is the symbolic name of signal n for n from 1 to 31; names[0] is empty.
  std::array<std::string_view, 32> names;
  ContinuedRule continued;
  int sigcont;
};

extern const SignalTable LINUX_SIGNALS;
extern const SignalTable MACOS_SIGNALS;

// The table of the host this program was built for.
const SignalTable& host_signals();

}  // namespace oak::platform
