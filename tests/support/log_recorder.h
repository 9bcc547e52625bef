// A logger for tests that keeps every record in memory. The logging facade takes one logger per
// process, so a test binary that checks log lines installs this recorder once (on the first
// call of log_recorder()) and clears it at the start of each test.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.h"

namespace oak::testing {

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;

  friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

// Prints a line as "LEVEL target: message" in test failure output.
void PrintTo(const LoggedLine& line, std::ostream* out);

class LogRecorder {
 public:
  // The lines logged since the last clear(), in order, from every thread.
  std::vector<LoggedLine> lines() const;
  void clear();
  void record(LoggedLine line);

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

// The process-wide recorder. The first call installs it as the process's logger with the gate at
// TRACE; it fails the test when another logger was installed first.
LogRecorder& log_recorder();

}  // namespace oak::testing
