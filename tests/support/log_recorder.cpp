/*
 * Turns the process's log output into data that tests can compare. The first log_recorder() call
 * installs an adapter as the logger, and the adapter copies each record into one list. A mutex
 * guards that list, since threads may log while a test reads or clears it.
 */
#include "tests/support/log_recorder.h"

#include <gtest/gtest.h>

namespace oak::testing {
namespace {

class RecordingLogger final : public log::Logger {
 public:
  explicit RecordingLogger(LogRecorder& recorder) : recorder_(recorder) {}
  void log(const log::Record& record) override {
    recorder_.record({record.level, std::string(record.target), std::string(record.message)});
  }
  void flush() override {}

 private:
  LogRecorder& recorder_;
};

}  // namespace

void PrintTo(const LoggedLine& line, std::ostream* out) {
  *out << log::level_name(line.level) << ' ' << line.target << ": " << line.message;
}

std::vector<LoggedLine> LogRecorder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LogRecorder::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void LogRecorder::record(LoggedLine line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

LogRecorder& log_recorder() {
  // Never destroyed, like the installed logger that refers to it.
  static LogRecorder& recorder = *[] {
    auto* created = new LogRecorder();
    // This initializer runs once, so a failed install is reported only to the test that calls
    // first; later calls still return the recorder.
    if (auto installed = log::set_logger(std::make_unique<RecordingLogger>(*created)); !installed) {
      ADD_FAILURE() << "cannot install the log recorder: " << installed.error().full_form();
    }
    log::set_max_level(log::Level::Trace);
    return created;
  }();
  return recorder;
}

}  // namespace oak::testing
