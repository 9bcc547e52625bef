// What follows an unexpected end of the Wanderly: the crash event report, the crash attachment
// in the data directory and, unless the user switched the crash dialog off, a new launcher that
// shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "watchdog/command_line.h"
#include "watchdog/crash_record.h"
#include "watchdog/frames_runner.h"
#include "watchdog/report_runner.h"

namespace oak::watchdog {

// Writes the attachment of `record` (crash/attachment.h) under `data_directory`/crash-reports,
// creating the folder, replacing an earlier file of the same name as a whole: a reader, and a
// failure, never leave a partial file. Returns the attachment path. Fails with "Cannot create {}"
// (the folder) or "Cannot write {}" (the file), the operating-system error as cause.
Result<std::string> write_crash_attachment(const std::string& data_directory,
                                           const CrashRecord& record);

// Where an attachment goes that the data directory does not take, in this order: the user's
// runtime folder `xdg_runtime_dir` ($XDG_RUNTIME_DIR), then the system's temporary folder,
// `tmpdir` ($TMPDIR) or else /tmp. A value that is unset, empty or relative is passed over.
std::vector<std::string> fallback_attachment_parents(const char* xdg_runtime_dir,
                                                     const char* tmpdir);

// Writes `text` as `file_name` into a folder made for it alone under the first of `parents`
// that takes it: new (never one that stood there before, and no link followed), mode 0700, so
// that only this user, the launcher included, can read it. A folder whose file cannot be written
// is removed again. Returns the attachment path. Fails with "No folder takes the crash
// attachment" and, as causes, why each parent refused.
Result<std::string> write_fallback_attachment(const std::vector<std::string>& parents,
                                              std::string_view file_name, std::string_view text);

// Starts `launcher_exe` with --crash-report-with-attachment and `attachment_path`, or with no
// argument when there is no attachment to offer, its standard streams on /dev/null, and never
// waits for it. Fails with "Cannot start {}" and the operating-system error as cause.
Result<void> reopen_launcher(const std::string& launcher_exe,
                             const std::optional<std::string>& attachment_path);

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
// analytics), write the attachment, then log the opt-out or reopen the launcher. An attachment
// that the data directory does not take is logged as an error and written to a private folder
// of its own (write_fallback_attachment) for the launcher; where none takes it either, the
// launcher is reopened without it. Fails with the error of the step that failed;
// DataDirectoryMissing before anything else is done.
Result<HandoffEnd> handle_unexpected_exit(const WatchdogArgs& args, CrashRecord record,
                                          const ReportRunner& runner,
                                          const FramesRunner& frames_runner,
                                          const std::optional<GameProbe>& game);

}  // namespace oak::watchdog
