/*
 * Decodes the two forms in which the kernel reports a process's end into one ExitStatus, and
 * converts that to text and back. Writer and parser share the three text constants and the
 * signal_name table, so a change to either affects both directions. A signal of 0 selects the exit
 * form.
 */
#include "platform/exit_status.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <charconv>

#include "platform/signals.h"

namespace oak::platform {
namespace {

constexpr std::string_view EXIT_PREFIX = "exit ";
constexpr std::string_view SIGNAL_PREFIX = "signal ";
constexpr std::string_view CORE_DUMPED = " (core dumped)";

// A number as exit_text writes one: decimal digits, no sign, no leading zero.
std::optional<int> decimal(std::string_view text) {
  // A lone "0" passes, while "03" is refused.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "3 "; empty or overflowing
  // input sets the error.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  // 0x8b gives signal 11 with the core bit 0x80 set; 0x0100 has no signal and gives code 1.
  const int low_bits = status & 0x7f;
  if (low_bits == 0) return exited((status >> 8) & 0xff);
  return signaled(low_bits, (status & 0x80) != 0);
}

ExitStatus ExitStatus::from_child_code(int code, int status) {
  // Here `status` is already the plain code or signal number, so nothing is shifted or masked.
  if (code == CLD_EXITED) return exited(status);
  return signaled(status, code == CLD_DUMPED);
}

std::string exit_text(const ExitStatus& status) {
  if (status.signal == 0) return fmt::format("{}{}", EXIT_PREFIX, status.code);
  const std::string name =
      signal_name(LINUX_SIGNALS, status.signal).value_or(std::to_string(status.signal));
  return fmt::format("{}{}{}", SIGNAL_PREFIX, name, status.core_dumped ? CORE_DUMPED : "");
}

std::optional<ExitStatus> parse_exit_text(std::string_view text) {
  if (text.starts_with(EXIT_PREFIX)) {
    const auto code = decimal(text.substr(EXIT_PREFIX.size()));
    if (!code || *code > 255) return std::nullopt;
    return ExitStatus::exited(*code);
  }
  if (!text.starts_with(SIGNAL_PREFIX)) return std::nullopt;
  text.remove_prefix(SIGNAL_PREFIX.size());
  // The suffix must go first, because the lookups below compare the whole remaining text.
  const bool core_dumped = text.ends_with(CORE_DUMPED);
  if (core_dumped) text.remove_suffix(CORE_DUMPED.size());
  // A number without a name is shown as the number itself.
  if (const auto number = decimal(text); number && *number >= 1 && *number < 0x7f) {
    // A number that has a name, such as 9, is not accepted here and falls through to the name
    // search.
    if (!signal_name(LINUX_SIGNALS, *number)) return ExitStatus::signaled(*number, core_dumped);
  }
  // Inverts signal_name by trying each number; an unnamed one yields an empty optional, which
  // never equals the text.
  for (int number = 1; number < 0x7f; ++number) {
    if (signal_name(LINUX_SIGNALS, number) == text) {
      return ExitStatus::signaled(number, core_dumped);
    }
  }
  return std::nullopt;
}

}  // namespace oak::platform
