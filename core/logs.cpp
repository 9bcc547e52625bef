#include "core/logs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

std::string log_file_path() { return join_path(log_directory(), LOG_FILE_NAME); }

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
    : log_fd_(outputs.log_fd),
      stdout_{ConsoleStream::open(outputs.stdout_fd), "standard output"},
      stderr_{ConsoleStream::open(outputs.stderr_fd), "standard error"},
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

namespace {

std::string file_line(log::Level level, std::string_view target, std::string_view message) {
  return fmt::format("[{} {} {}] {}\n", format_log_time(std::chrono::system_clock::now()),
                     log::level_name(level), target, message);
}

}  // namespace

Result<void> CombinedLogger::write_log_file(std::string_view line) {
  std::lock_guard lock(file_mutex_);
  return write_all(log_fd_.get(), line);
}

void CombinedLogger::write_console(Console& console, std::string_view line) {
  std::expected<bool, int> written;
  {
    std::lock_guard lock(&console == &stdout_ ? stdout_mutex_ : stderr_mutex_);
    written = console.stream.write(line);
  }
  if (written && *written) return;
  // A copy that cannot be written is dropped like one that would block: a stream that failed
  // once (a file beyond the size limit, a full disk) fails again, and a report per line would
  // only repeat it.
  if (console.dropped.exchange(true)) return;
  std::string why;
  if (!written) {
    why = fmt::format("it cannot be written: {}", errno_text(written.error()));
  } else if (console.stream.reopen_error() == 0) {
    why = "it would block";
  } else {
    why = fmt::format("it cannot be opened for writing without blocking: {}",
                      errno_text(console.stream.reopen_error()));
  }
  const std::string note = fmt::format(
      "Console output to {} dropped because {}; the log file keeps every line", console.name, why);
  if (auto noted = write_log_file(file_line(log::Level::Warn, LOGS_TARGET, note)); !noted) {
    report_failure(log::Record{log::Level::Warn, LOGS_TARGET, note}, noted.error());
  }
}

void CombinedLogger::write_file_branch(const log::Record& record) {
  const std::string line = file_line(record.level, record.target, record.message);
  // The file first: it is the record, and the console copy may be dropped.
  if (auto written = write_log_file(line); !written) report_failure(record, written.error());
  write_console(stdout_, line);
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
  write_console(stderr_, line);
}

void CombinedLogger::report_failure(const log::Record& record, const Error& error) {
  // Said once: a log file that refused one line (beyond the file-size limit, on a full or
  // read-only disk) refuses the next ones too, and a report per line could fill whatever still
  // takes it.
  if (log_file_failed_.exchange(true)) return;
  const std::string report = fmt::format(
      "Error performing logging.\n\tattempted to log: {}\n\trecord: Record {{ level: {}, "
      "target: \"{}\", output: log file }}\n\tlogging error: {}\n\tfurther lines that the "
      "log file cannot take are dropped without a report\n",
      record.message, log::level_name(record.level), record.target, error.full_form());
  // Wherever a stream still takes it: standard error, else standard output.
  for (Console* console : {&stderr_, &stdout_}) {
    std::lock_guard lock(console == &stdout_ ? stdout_mutex_ : stderr_mutex_);
    const auto written = console->stream.write(report);
    if (written && *written) return;
  }
}

namespace {

// The file branch's descriptor, for the helpers that this process starts.
std::atomic<int> installed_log_fd{-1};

Result<void> install_logger(int log_fd) {
  const bool colour =
      console_wants_colour(isatty(STDERR_FILENO) == 1, getenv("TERM"), getenv("NO_COLOR"));
  auto logger = std::make_unique<CombinedLogger>(
      CombinedLogger::Outputs{STDOUT_FILENO, log_fd, STDERR_FILENO, colour});
  if (auto installed = log::set_logger(std::move(logger)); !installed) {
    return fail(installed.error());
  }
  log::set_max_level(log::Level::Trace);
  installed_log_fd.store(log_fd, std::memory_order_relaxed);
  return {};
}

}  // namespace

int log_file_descriptor() { return installed_log_fd.load(std::memory_order_relaxed); }

Result<UniqueFd> inherited_log_file(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(Error::from_errno(errno));
  const int access = flags & O_ACCMODE;
  if (access != O_WRONLY && access != O_RDWR) return fail("not open for writing");
  // Only a file: a pipe or a FIFO here could block every line.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  return UniqueFd(fd);
}

Result<void> attach_logs(UniqueFd log_file) {
  // Without a usable log file the file branch writes to /dev/null: its lines still reach
  // standard output, and nothing reports a failure for each of them.
  if (!log_file.valid()) log_file = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The logger owns it from here, installed or not.
  return install_logger(log_file.release());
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

  // Not a log record, so a drop here goes unnoted; the first record's copy notes it if the
  // stream stays full.
  (void)ConsoleStream::open(STDOUT_FILENO)
      .write(fmt::format("Write logs to path: {}\n", escape_controls(path)));

  if (auto installed = install_logger(fd); !installed) return fail(installed.error());
  log::info(LOGS_TARGET, "Logs setup to path: {}", path);
  return path;
}

}  // namespace oak::core
