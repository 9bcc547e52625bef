// The log set-up: the log folder and file, and the process-wide CombinedLogger with its file
// branch (standard output and output.log, every record) and its console branch (standard error
// and the error-report hub, ERROR to INFO only).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"

namespace oak::core {

inline constexpr std::string_view LOGS_TARGET = "oak_launcher_core::logs";

// Routing words: records with these targets reach only one branch.
inline constexpr std::string_view FILE_ONLY_TARGET = "dest:file";
inline constexpr std::string_view CONSOLE_ONLY_TARGET = "dest:sentry";

// <home>/Library/Logs/OakhollowLauncherLight, or that path relative to the working directory
// when there is no home directory.
std::string log_directory();

// output.log in log_directory().
std::string log_file_path();

// Creates the log folder and opens output.log, prints "Write logs to path: {}" on standard
// output, installs CombinedLogger with the gate at TRACE and logs "Logs setup to path: {}".
// Returns the log file path. Called once, before anything logs. Fails with the
// operating-system error, or when a logger is installed already.
Result<std::string> setup_logs();

// The descriptor of the log file that setup_logs opened, for handing it to a helper program that
// this process starts; -1 before setup_logs. The installed logger owns it.
int log_file_descriptor();

// The log file that the program which started this one handed over as descriptor `fd`: checked to
// be an open regular file, writable, and made close-on-exec. Never reopened by path: the file may
// have been renamed or deleted since, and its lines belong with the starter's. Fails with the
// operating-system error, or "not open for writing" / "not a regular file".
Result<UniqueFd> inherited_log_file(int fd);

// For a helper program that a program with set-up logs starts: writes to `log_file` (from
// inherited_log_file) and to the inherited standard output and error, with the same logger and
// gate, logging nothing of its own. With no `log_file` (it could not be used) the lines go to
// the console alone. Fails only when a logger is installed already.
Result<void> attach_logs(UniqueFd log_file);

// UTC RFC 3339 with nanoseconds ("2024-05-01T10:20:30.123456000Z"); the fraction is left out
// when it is exactly zero.
std::string format_log_time(std::chrono::system_clock::time_point time);

// Whether the console branch styles its lines: standard error a terminal, TERM set and not
// "dumb", NO_COLOR unset.
bool console_wants_colour(bool stderr_is_terminal, const char* term, const char* no_color);

// The log file is the record and is written first. Standard output and error are console copies
// written through ConsoleStream: a copy that would have to wait or cannot be written is dropped,
// and the log file says so once per stream, so that a launcher that never reads its pipe cannot
// stop the program. A line that the log file cannot take is dropped too, reported once on a
// console stream that still takes the report.
class CombinedLogger final : public log::Logger {
 public:
  struct Outputs {
    int stdout_fd;
    int log_fd;  // owned by the logger from now on
    int stderr_fd;
    bool colour;
  };
  explicit CombinedLogger(Outputs outputs);

  void log(const log::Record& record) override;
  void flush() override;

 private:
  // A console copy with its once-only note.
  struct Console {
    ConsoleStream stream;
    std::string_view name;  // "standard output", "standard error"
    std::atomic<bool> dropped{false};
  };
  void write_file_branch(const log::Record& record);
  void write_console_branch(const log::Record& record);
  // Writes `line` to `console`; a copy that was dropped (it would block, or the write failed)
  // is noted in the log file, once per stream.
  void write_console(Console& console, std::string_view line);
  Result<void> write_log_file(std::string_view line);
  // Reports on standard error, else on standard output, that `record` could not be written to
  // the log file; once, later lines that the file cannot take are dropped unreported.
  void report_failure(const log::Record& record, const Error& error);

  UniqueFd log_fd_;
  Console stdout_;
  Console stderr_;
  bool colour_;
  std::mutex stdout_mutex_;
  std::mutex stderr_mutex_;
  std::mutex file_mutex_;
  std::atomic<std::size_t> widest_target_{0};
  std::atomic<bool> log_file_failed_{false};
};

}  // namespace oak::core
