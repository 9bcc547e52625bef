/*
 * Turns a log of key=value lines, in which a line "end" completes each record, into LauncherRecord
 * values, skipping lines without an equals sign and ignoring unknown keys.
 */
#include "tests/support/launcher_record.h"

#include <sstream>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace oak::testing {
namespace {

// Backslash and n become a newline, and any other escaped character stands for itself, so two
// backslashes yield one. A lone backslash at the end is kept.
std::string unescaped(std::string_view value) {
  std::string text;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] == '\\' && at + 1 < value.size()) {
      ++at;
      text += value[at] == 'n' ? '\n' : value[at];
    } else {
      text += value[at];
    }
  }
  return text;
}

}  // namespace

std::vector<LauncherRecord> read_launcher_records(const std::string& path) {
  std::vector<LauncherRecord> records;
  LauncherRecord current;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (line == "end") {
      records.push_back(std::move(current));
      // A moved-from record has unspecified contents, so the next one starts from a blank.
      current = LauncherRecord();
      continue;
    }
    // Splits at the first equals sign only: "argv[1]=--a=b" gives the value "--a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, equals);
    std::string value = unescaped(std::string_view(line).substr(equals + 1));
    // The index is not read; arguments keep the order of their lines.
    if (key.starts_with("argv[")) {
      current.argv.push_back(std::move(value));
    } else if (key == "stdin") {
      current.stdin_target = std::move(value);
    } else if (key == "stdout") {
      current.stdout_target = std::move(value);
    } else if (key == "stderr") {
      current.stderr_target = std::move(value);
    } else if (key == "fd") {
      current.other_fds.push_back(std::move(value));
    } else if (key == "sigpipe") {
      current.sigpipe = std::move(value);
    } else if (key == "sigmask") {
      current.sigmask = std::move(value);
    }
  }
  return records;
}

}  // namespace oak::testing
