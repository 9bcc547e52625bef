// What the watchdog hands to its crash event report program, and what the report hands back.
// The request is one small JSON document, written by the watchdog to the program's standard input.
// Plain, versioned data: the two programs share no object layout, so a program of another build
// meets a clear refusal instead of misread memory.
//
//   {"version": 4, "arguments": [...], "session_id": "...", "wanderly_version": "...",
//    "exit_description": "...", "dialog_suppressed": false, "wanderly_run_ms": 5400,
//    "oom_killed": null, "log_fd": 3, "deadline_monotonic_ms": 81234567,
//    "event_id": "3bf3...", "result_fd": 4}
//
// The crash facts among them (session_id to oom_killed) are declared with their keys in
// crash_fields.cpp; "wanderly_run_ms" is left out when the run time is unknown.
//
// The watchdog's arguments come along so that the report reads the launch options from the same
// command line (and config.json) as the watchdog did.
//
// "log_fd" is the descriptor on which the report finds the watchdog's own log file, open for
// appending. The report never looks the log up by its path: the folder may have been deleted or
// the file rotated since the watchdog opened it, and one crash's lines belong in one file.
//
// "event_id" is the crash event's messageId, chosen by the watchdog so that the attachment names
// the event whatever the report does. "result_fd" is the write end of a pipe on which the report
// tells, in one line (result_line), what became of the event.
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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crash/crash_record.h"
#include "crash/log_target.h"
#include "platform/pinned_program.h"

namespace oak::crash {

inline constexpr int CRASH_EVENT_REQUEST_VERSION = 4;

// How long the watchdog gives the report: the delivery wait (5 s) and a margin for the program's
// start and end.
inline constexpr std::chrono::milliseconds REPORT_DEADLINE{5500};

// Where the watchdog puts its log file and the result pipe in the report: the first two
// descriptors that a pinned program is passed.
inline constexpr int REPORT_LOG_FD = platform::PinnedProgram::PASSED_FD;
inline constexpr int REPORT_RESULT_FD = platform::PinnedProgram::PASSED_FD + 1;

// How long the report gives the event to be delivered, at most (its deadline may cut it short).
inline constexpr std::chrono::seconds REPORT_DELIVERY_WAIT{5};

// What the report tells the watchdog: the event's fate and, for Refused, the reason.
struct DeliveryResult {
  EventDelivery delivery = EventDelivery::Unknown;
  std::string refusal{};

  friend bool operator==(const DeliveryResult&, const DeliveryResult&) = default;
};

// Room enough for the longest result line, for the reader of the pipe.
inline constexpr std::size_t RESULT_LINE_MAX = 256;

// The report's one line on the result pipe: the word of event_delivery_text and a line break; for
// Refused, "refused", a space and the reason (controls replaced, cut to fit RESULT_LINE_MAX).
std::string result_line(const DeliveryResult& result);
// What the watchdog read from the pipe: Unknown for anything but one such line.
DeliveryResult parse_result_line(std::string_view text);

struct CrashEventRequest {
  std::vector<std::string> arguments;  // the watchdog's own argument list, program path first
  // The crash; the request carries the facts that crash_fields.cpp gives a request key, and the
  // report reads back only those (the others keep their defaults).
  CrashRecord crash;
  int log_fd = REPORT_LOG_FD;
  std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds> deadline{};
  std::optional<std::string> event_id{};  // none when the watchdog could not make one
  int result_fd = REPORT_RESULT_FD;

  friend bool operator==(const CrashEventRequest&, const CrashEventRequest&) = default;
};

// The document as the watchdog writes it.
std::string request_text(const CrashEventRequest& request);

// The report's reading of it. Fails with "Cannot read the crash event request" and the reason as
// cause: not JSON, another version ("version {} is not {}"), or a member missing, of another
// type, or not a value of its fact.
Result<CrashEventRequest> parse_request(std::string_view text);

}  // namespace oak::crash
