#include "base/log.h"

#include <atomic>

namespace oak::log {
namespace {

// The installed logger lives until the process ends; it is deliberately never destroyed, so
// that records logged during static destruction or from other threads still find it.
std::atomic<Logger*> installed_logger{nullptr};
std::atomic<int> max_level{0};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

Result<void> set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  if (!installed_logger.compare_exchange_strong(expected, logger.get(),
                                                std::memory_order_acq_rel)) {
    return fail("attempted to set a logger after the logging system was already initialized");
  }
  logger.release();
  return {};
}

void set_max_level(Level most_verbose) {
  max_level.store(static_cast<int>(most_verbose), std::memory_order_relaxed);
}

bool passes_gate(Level level) {
  return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed);
}

void flush() {
  if (Logger* logger = installed_logger.load(std::memory_order_acquire)) logger->flush();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!passes_gate(level)) return;
  if (Logger* logger = installed_logger.load(std::memory_order_acquire)) {
    logger->log(Record{level, target, message});
  }
}

}  // namespace oak::log
