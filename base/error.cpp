/*
 * Builds errors from messages or errno codes, nests them under outer messages and joins them into
 * text. errno_text supplies the wording for both errno factories, which also store the code for
 * callers to branch on.
 */
#include "base/error.h"

#include <fmt/format.h>
#include <string.h>

namespace oak {

namespace {

std::string describe_errno(int code) {
  // strerrordesc_np is thread-safe and, unlike strerror, never localised.
  if (const char* description = strerrordesc_np(code)) return description;
  return fmt::format("Unknown error {}", code);
}

}  // namespace

Error::Error(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

Error Error::from_errno(int code) {
  Error error(errno_text(code));
  error.os_error_ = code;
  return error;
}

Error Error::from_syscall(std::string_view call, int code) {
  Error error(fmt::format("{}: {}", call, errno_text(code)));
  error.os_error_ = code;
  return error;
}

Error Error::wrap(std::string outer) const& { return Error(*this).wrap(std::move(outer)); }

// On an error "b" with cause "a", wrap("c") gives message "c" and causes "b", "a": outermost
// first, the order full_form prints.
Error Error::wrap(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  Error wrapped(std::move(outer), std::move(causes));
  // The constructor leaves os_error_ at 0, so the code must be carried over.
  wrapped.os_error_ = os_error_;
  return wrapped;
}

std::string Error::full_form() const {
  std::string text = message_;
  for (const auto& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", describe_errno(code), code);
}

}  // namespace oak
