// The process-wide logging facade. A record has a level, a target (the module path of the code
// that logs, or a routing word) and a message; it goes to the one installed Logger. Before a
// logger is installed, and for levels above the gate, records are dropped without being built.
// Every function here may be called from any thread and never fails towards the caller.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace oak::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs `logger` for the rest of the process. Only the first call succeeds; later ones fail
// with "attempted to set a logger after the logging system was already initialized".
Result<void> set_logger(std::unique_ptr<Logger> logger);

// The gate checked before a record is built: records less severe than `most_verbose` are dropped.
// Until it is set, every record is dropped.
void set_max_level(Level most_verbose);

void flush();

// Hands one finished record to the installed logger, if the gate lets it through.
void write(Level level, std::string_view target, std::string_view message);

bool passes_gate(Level level);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!passes_gate(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace oak::log
