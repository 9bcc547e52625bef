// The one error record of the watchdog and the core library: an outer message and an ordered
// list of causes, shown in a short form (the message alone) or a full form (the message followed
// by each cause, each preceded by ": "). Operations return std::expected<T, Error>; nothing is
// thrown across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace oak {

class Error {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});

  // The C library's description of errno `code` followed by " (os error <code>)", for example
  // "No such file or directory (os error 2)".
  static Error from_errno(int code);
  // The failure of the system or C library call `call` with errno `code`: its name, ": " and
  // errno_text, for example "pidfd_open: Too many open files (os error 24)". Every failed call of
  // the platform layer becomes an error here, so that a log line says which call failed.
  static Error from_syscall(std::string_view call, int code);

  // The errno of the failed call this error was made from (from_errno, from_syscall), kept
  // through wrap; 0 for any other error. Callers that branch on a kind read this, never the text.
  int os_error() const { return os_error_; }

  // Returns an error whose message is `outer` and whose causes are this error's message followed
  // by its own causes.
  Error wrap(std::string outer) const&;
  Error wrap(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  std::string short_form() const { return message_; }
  std::string full_form() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int os_error_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(std::string message, std::vector<std::string> causes = {}) {
  return std::unexpected(Error(std::move(message), std::move(causes)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// "<description> (os error <code>)", the form used for file, process-start and runtime errors.
std::string errno_text(int code);

}  // namespace oak
