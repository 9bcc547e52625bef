#include "core/logs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/date_time.h"
#include "base/debug_text.h"
#include "base/file.h"
#include "base/report_hub.h"
#include "core/installs.h"

namespace oak::core {
namespace {

constexpr std::string_view LOG_FILE_NAME = "output.log";

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    default:
      return "";
  }
}

constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view RESET = "\x1b[0m";

}  // namespace

std::string log_directory() {
  const auto home = home_directory();
  const std::string library_logs = home ? join_path(*home, "Library/Logs") : "Library/Logs";
  return join_path(library_logs, "OakhollowLauncherLight");
}

std::string format_log_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  const auto whole_seconds = floor<seconds>(since_epoch);
  const DateTime utc{whole_seconds.count(),
                     static_cast<std::uint32_t>((since_epoch - whole_seconds).count()), 0};
  // Only a clock set beyond the year 9999 cannot be written; its lines keep the epoch.
  return write_rfc3339(utc, FractionDigits::nanoseconds).value_or("1970-01-01T00:00:00Z");
}

bool console_wants_colour(bool stderr_is_terminal, const char* term, const char* no_color) {
  return stderr_is_terminal && term != nullptr && std::string_view(term) != "dumb" &&
         no_color == nullptr;
}

CombinedLogger::CombinedLogger(Outputs outputs)
    : stdout_fd_(outputs.stdout_fd),
      log_fd_(outputs.log_fd),
      stderr_fd_(outputs.stderr_fd),
      colour_(outputs.colour) {}

// Messages carry values from outside (a session id, a path, an error text). Escaping their
// control characters keeps every record on one line of its own and keeps terminal sequences out
// of the console; the fixed texts hold no controls, so only the outside values change.
void CombinedLogger::log(const log::Record& record) {
  const std::string message = escape_controls(record.message);
  const log::Record escaped{record.level, record.target, message};
  if (record.target != CONSOLE_ONLY_TARGET) write_file_branch(escaped);
  if (record.target != FILE_ONLY_TARGET) write_console_branch(escaped);
}

// Every line is written straight to its descriptor, so nothing waits in a buffer.
void CombinedLogger::flush() {}

void CombinedLogger::write_file_branch(const log::Record& record) {
  const std::string line =
      fmt::format("[{} {} {}] {}\n", format_log_time(std::chrono::system_clock::now()),
                  log::level_name(record.level), record.target, record.message);
  Result<void> written;
  {
    std::lock_guard lock(stdout_mutex_);
    written = write_all(stdout_fd_, line);
  }
  if (!written) report_failure(record, "standard output", written.error());
  {
    std::lock_guard lock(file_mutex_);
    written = write_all(log_fd_.get(), line);
  }
  if (!written) report_failure(record, "log file", written.error());
}

void CombinedLogger::write_console_branch(const log::Record& record) {
  report_hub::offer_log_record(record);
  if (record.level > log::Level::Info) return;

  // The widest target only grows; a lost race between threads only changes the padding.
  std::size_t width = widest_target_.load(std::memory_order_relaxed);
  while (record.target.size() > width &&
         !widest_target_.compare_exchange_weak(width, record.target.size(),
                                               std::memory_order_relaxed)) {
  }
  width = std::max(width, record.target.size());

  const std::string_view level = log::level_name(record.level);
  std::string line;
  if (colour_) {
    line = fmt::format(" {}{:<5}{} {}{:<{}}{} > {}\n", level_colour(record.level), level, RESET,
                       BOLD, record.target, width, RESET, record.message);
  } else {
    line = fmt::format(" {:<5} {:<{}} > {}\n", level, record.target, width, record.message);
  }
  // Standard error is the last resort: a failure to write there has nowhere to be reported.
  (void)write_all(stderr_fd_, line);
}

void CombinedLogger::report_failure(const log::Record& record, std::string_view output,
                                    const Error& error) {
  const std::string report = fmt::format(
      "Error performing logging.\n\tattempted to log: {}\n\trecord: Record {{ level: {}, "
      "target: \"{}\", output: {} }}\n\tlogging error: {}\n",
      record.message, log::level_name(record.level), record.target, output, error.full_form());
  (void)write_all(stderr_fd_, report);
}

namespace {

Result<void> install_logger(int log_fd) {
  const bool colour =
      console_wants_colour(isatty(STDERR_FILENO) == 1, getenv("TERM"), getenv("NO_COLOR"));
  auto logger = std::make_unique<CombinedLogger>(
      CombinedLogger::Outputs{STDOUT_FILENO, log_fd, STDERR_FILENO, colour});
  if (auto installed = log::set_logger(std::move(logger)); !installed) {
    return fail(installed.error());
  }
  log::set_max_level(log::Level::Trace);
  return {};
}

}  // namespace

Result<void> attach_logs() {
  const std::string path = join_path(log_directory(), LOG_FILE_NAME);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  return install_logger(fd);
}

Result<std::string> setup_logs() {
  const std::string folder = log_directory();
  if (auto created = create_directories(folder); !created) return fail(created.error());
  const std::string path = join_path(folder, LOG_FILE_NAME);
  // Close-on-exec, so that the relaunched launcher does not inherit the log file. Any program of
  // the user's can shape the log folder: a link there is not followed, and a FIFO or a device
  // neither holds the start nor becomes the log.
  auto file = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666);
  if (!file) return fail(std::move(file.error()));
  const int fd = file->release();

  (void)write_all(STDOUT_FILENO, fmt::format("Write logs to path: {}\n", escape_controls(path)));

  if (auto installed = install_logger(fd); !installed) return fail(installed.error());
  log::info(LOGS_TARGET, "Logs setup to path: {}", path);
  return path;
}

}  // namespace oak::core
