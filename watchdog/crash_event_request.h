// What the watchdog hands to its crash event report program: one small JSON document, written
// by the watchdog to the program's standard input. Plain, versioned data: the two programs share
// no object layout, so a program of another build meets a clear refusal instead of misread
// memory.
//
//   {"version": 3, "arguments": [...], "session_id": "...", "wanderly_version": "...",
//    "exit_description": "...", "dialog_suppressed": false, "wanderly_run_ms": 5400,
//    "oom_killed": null, "log_fd": 3, "deadline_monotonic_ms": 81234567}
//
// "wanderly_run_ms" is left out when the run time is unknown.
//
// The watchdog's arguments come along so that the report reads the launch options from the same
// command line (and config.json) as the watchdog did.
//
// "log_fd" is the descriptor on which the report finds the watchdog's own log file, open for
// appending. The report never looks the log up by its path: the folder may have been deleted or
// the file rotated since the watchdog opened it, and one crash's lines belong in one file.
//
// "deadline_monotonic_ms" is the instant, on the system's monotonic clock (CLOCK_MONOTONIC, the
// same for both programs on one machine), at which the watchdog kills the report: the report ends
// its delivery wait early enough to end by itself before then.
//
// Texts are UTF-8: the session id and version are text as the command line parser gives them,
// and bytes of the argument list that are not UTF-8 are replaced by U+FFFD, as in every text the
// two programs show or send.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "watchdog/crash_context.h"

namespace oak::watchdog {

inline constexpr int CRASH_EVENT_REQUEST_VERSION = 3;

// Where the watchdog puts its log file in the report.
inline constexpr int REPORT_LOG_FD = 3;

struct CrashEventRequest {
  std::vector<std::string> arguments;  // the watchdog's own argument list, program path first
  std::string session_id;
  std::string wanderly_version;
  std::string exit_description;
  bool dialog_suppressed = false;
  CrashContext context;
  int log_fd = REPORT_LOG_FD;
  std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds> deadline{};

  friend bool operator==(const CrashEventRequest&, const CrashEventRequest&) = default;
};

std::string request_text(const CrashEventRequest& request);

// Fails with "Cannot read the crash event request" and the reason as cause: not JSON, another
// version ("version {} is not {}"), or a member missing or of another type.
Result<CrashEventRequest> parse_request(std::string_view text);

}  // namespace oak::watchdog
