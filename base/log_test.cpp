/*
 * Drives the process-wide log facade through its states in a fixed order: no logger, a logger
 * installed with the gate still closed, the gate opened at Debug, and a refused second install.
 * The recording logger turns a record into one line of text, so the expectations compare plain
 * strings.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace oak::log {
namespace {

struct Recorder : Logger {
  std::vector<std::string>* lines;
  explicit Recorder(std::vector<std::string>* out) : lines(out) {}
  void log(const Record& record) override {
    lines->push_back(
        fmt::format("{} {} {}", level_name(record.level), record.target, record.message));
  }
  void flush() override {}
};

// The facade is process-wide, so the whole life of it is one test.
TEST(LogFacade, GateInstallAndSecondInstall) {
  // Static because the installed logger keeps a pointer to it and can outlive the test body.
  static std::vector<std::string> lines;
  info("early", "dropped {}", 1);
  ASSERT_TRUE(set_logger(std::make_unique<Recorder>(&lines)));
  info("t", "still dropped before the gate opens");
  EXPECT_TRUE(lines.empty());

  set_max_level(Level::Debug);
  info("oak_watchdog", "Watching {} at {}", 42, "/x");
  debug("t", "debug passes the gate");
  trace("t", "trace does not");
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO oak_watchdog Watching 42 at /x",
                                             "DEBUG t debug passes the gate"}));

  auto again = set_logger(std::make_unique<Recorder>(&lines));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_form(),
            "attempted to set a logger after the logging system was already initialized");
}

}  // namespace
}  // namespace oak::log
