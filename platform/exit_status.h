// How a process ended, as numbers: its exit code, or the signal that ended it and whether that
// left a core file. Decoded once from what the kernel reports and rendered to text only where it
// is shown or sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oak::platform {

struct ExitStatus {
  // The signal that ended the process, or 0 when it exited by itself with `code`.
  int signal = 0;
  int code = 0;
  bool core_dumped = false;

  static ExitStatus exited(int code) { return {.signal = 0, .code = code, .core_dumped = false}; }
  static ExitStatus signaled(int signal, bool core_dumped) {
    return {.signal = signal, .code = 0, .core_dumped = core_dumped};
  }

  // From the status word of wait(2) for a process that ended. A watch over an end sees no
  // stopped or continued process, so every other word reads as the signal in its low seven bits.
  static ExitStatus from_wait_status(int status);
  // From waitid(2)'s si_code and si_status for a child that ended (CLD_EXITED, CLD_KILLED,
  // CLD_DUMPED).
  static ExitStatus from_child_code(int code, int status);

  // Exited with code 0.
  bool clean() const { return signal == 0 && code == 0; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The exit description of the log, the attachment and the event: "exit 3", "signal SIGKILL",
// "signal SIGSEGV (core dumped)", "signal SIGRTMIN+2", "signal 32" (a number without a name).
std::string exit_text(const ExitStatus& status);

// The status that exit_text renders as `text`; none for any other text.
std::optional<ExitStatus> parse_exit_text(std::string_view text);

}  // namespace oak::platform
