// What follows an unexpected end of the Wanderly: the crash attachment in the data directory
// and, unless the user switched the crash dialog off, a new launcher that shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "watchdog/command_line.h"

namespace oak::watchdog {

// The content of crash-reports/<session>.json, members in this order.
struct CrashAttachment {
  std::string session_id;
  std::string wanderly_version;
  std::string exit_code;    // the exit description, e.g. "signal SIGSEGV (core dumped)"
  std::int64_t crashed_at;  // whole seconds since the Unix epoch, never negative
  std::uint32_t pid;
};

// The session id reduced to ASCII letters, digits and "-", plus ".json"; "unknown.json" when
// nothing is left.
std::string attachment_file_name(std::string_view session_id);

// The attachment's bytes: two-space indented JSON, UTF-8, no final line break.
Result<std::string> attachment_text(const CrashAttachment& attachment);

// Writes the attachment under <data directory>/crash-reports, creating the folder, replacing
// an earlier file of the same name. Returns the attachment path. Fails with "Cannot create {}"
// (the folder) or "Cannot write {}" (the file), the operating-system error as cause; a failed
// write may leave a partial file.
Result<std::string> write_crash_attachment(const CrashAttachment& attachment);

// Starts `launcher_exe` with --crash-report-with-attachment and `attachment_path`, its standard
// streams on /dev/null, and never waits for it. Fails with "Cannot start {}" and the
// operating-system error as cause.
Result<void> reopen_launcher(const std::string& launcher_exe, const std::string& attachment_path);

// The whole handoff after an unexpected exit, strictly in order: read the dialog switch, warn,
// write the attachment, then log the opt-out or reopen the launcher.
Result<void> handle_unexpected_exit(const WatchdogArgs& args, const std::string& exit_description);

}  // namespace oak::watchdog
