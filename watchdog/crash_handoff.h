// What follows an unexpected end of the Wanderly: the crash event report, the crash attachment
// in the data directory and, unless the user switched the crash dialog off, a new launcher that
// shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_record.h"
#include "watchdog/report_runner.h"

namespace oak::watchdog {

// Writes the attachment of `record` (crash/attachment.h) under `data_directory`/crash-reports,
// creating the folder, replacing an earlier file of the same name as a whole: a reader, and a
// failure, never leave a partial file. Returns the attachment path. Fails with "Cannot create {}"
// (the folder) or "Cannot write {}" (the file), the operating-system error as cause.
Result<std::string> write_crash_attachment(const std::string& data_directory,
                                           const CrashRecord& record);

// Starts `launcher_exe` with --crash-report-with-attachment and `attachment_path`, its standard
// streams on /dev/null, and never waits for it. Fails with "Cannot start {}" and the
// operating-system error as cause.
Result<void> reopen_launcher(const std::string& launcher_exe, const std::string& attachment_path);

// How a handoff ended when nothing failed: the crash handed over (the launcher started, or the
// user opted out), or claimed by another watchdog; or the one end that the run cannot log its way
// out of: the data directory cannot be located or created, so nothing of the crash can be kept
// (its text goes to standard error).
struct HandedOff {};
struct AlreadyClaimed {};
struct DataDirectoryMissing {
  Error error;
};
using HandoffEnd = std::variant<HandedOff, AlreadyClaimed, DataDirectoryMissing>;

// The whole handoff after an unexpected exit, strictly in order: make sure of the data
// directory, claim the crash (one handoff per crash on this machine, whichever watchdogs watch
// it), read the dialog switch, warn, report the crash event (unless the launch options skip
// analytics), write the attachment, then log the opt-out or reopen the launcher. Fails with the
// error of the step that failed; DataDirectoryMissing before anything else is done.
Result<HandoffEnd> handle_unexpected_exit(const WatchdogArgs& args, CrashRecord record,
                                          const ReportRunner& runner);

}  // namespace oak::watchdog
