#include "watchdog/crash_handoff.h"

#include <fmt/format.h>

#include <chrono>

#include "base/file.h"
#include "base/log.h"
#include "base/process_arguments.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/environment.h"
#include "core/installs.h"
#include "crash/attachment.h"
#include "platform/process_claim.h"
#include "platform/spawn.h"

namespace oak::watchdog {
namespace {

constexpr std::string_view CRASH_REPORTS_FOLDER = "crash-reports";
constexpr std::string_view ATTACHMENT_OPTION = "--crash-report-with-attachment";
// The analytics service's log target; the skip is decided here, where the launch options are
// loaded, and no report program is started for it.
constexpr std::string_view ANALYTICS_TARGET = "oak_launcher_core::analytics";
constexpr std::string_view ANALYTICS_SKIPPED =
    "TRACKING_WRITE_KEY running with --skip-analytics, tracking is not available";

std::string crash_reports_folder(const std::string& data_directory) {
  return core::join_path(data_directory, CRASH_REPORTS_FOLDER);
}

// One crash, one handoff: a launcher may start two watchdogs on one Wanderly (a retry, one per
// window), and all of them wake at its end. The first to claim that process's end hands it off;
// the others stand back. The claim (platform/process_claim.h) is a name the kernel holds for
// this process until it ends, keyed on the process's identity (boot, pid, start), so it leaves
// nothing in the launcher's folders, cannot be prepared by anyone there, and never outlives its
// watchdog. It is held for the whole handoff; a watchdog that woke only after the first one
// had ended would hand the crash off again, a duplicate rather than a loss.
//
// Whether to hand the crash off here; `claim` keeps the claim while it is ours.
bool claim_crash(const CrashRecord& record, platform::ProcessClaim& claim) {
  const std::uint32_t pid = record.pid;
  auto claimed = platform::claim_process(claim_name(record));
  if (!claimed) {
    // A claim that cannot be made costs nothing but the protection.
    log::warn(TARGET, "Cannot claim the crash of Wanderly pid {}, handling it anyway: {}", pid,
              errno_text(claimed.error()));
    return true;
  }
  claim = std::move(*claimed);
  switch (claim.state) {
    case platform::ProcessClaim::State::Ours:
      return true;
    case platform::ProcessClaim::State::HeldByAnother:
      return false;
    case platform::ProcessClaim::State::HeldByStranger:
      log::warn(TARGET,
                "The claim on the crash of Wanderly pid {} is held by pid {} of user {}, not a "
                "watchdog of this user; handling the crash anyway",
                pid, claim.holder_pid, claim.holder_uid);
      return true;
  }
  return true;
}

}  // namespace

Result<std::string> write_crash_attachment(const std::string& data_directory,
                                           const CrashRecord& record) {
  const std::string folder = crash_reports_folder(data_directory);
  const std::string path = core::join_path(folder, crash::attachment_file_name(record.session_id));
  if (auto created = core::create_directories(folder); !created) {
    return fail(created.error().wrap(fmt::format("Cannot create {}", folder)));
  }
  auto text = crash::attachment_text(record);
  if (!text) return fail(text.error());
  // Whole or not at all: a full disk must not leave an empty attachment for the launcher to
  // read. The file is created close-on-exec, so the launcher started next does not inherit it.
  // It is a new file with the usual permissions: whatever stood at its name before, a link to a
  // file elsewhere included, is replaced, neither written through nor asked for its mode.
  if (auto written = replace_file(path, *text, ReplacedMode::New); !written) {
    return fail(written.error().wrap("Cannot write " + path));
  }
  return path;
}

Result<void> reopen_launcher(const std::string& launcher_exe, const std::string& attachment_path) {
  const auto started =
      platform::spawn_detached(launcher_exe, {std::string(ATTACHMENT_OPTION), attachment_path});
  if (!started) {
    return fail(Error::from_errno(started.error())
                    .wrap(fmt::format("Cannot start {}", to_utf8_lossy(launcher_exe))));
  }
  return {};
}

Result<HandoffEnd> handle_unexpected_exit(const WatchdogArgs& args, CrashRecord record,
                                          const ReportRunner& runner) {
  auto data_directory = core::app_directory();
  if (!data_directory) {
    return DataDirectoryMissing{std::move(data_directory.error())};
  }
  platform::ProcessClaim claim;
  if (!claim_crash(record, claim)) return AlreadyClaimed{};

  const bool dialog_disabled = core::crash_report_dialog_disabled();
  record.dialog_suppressed = dialog_disabled;
  log::warn(TARGET, "{}", crash_line(record));
  log::info(TARGET, "{}", context_text(record.pid, record.context));

  const core::Args launch_options = core::load_args();
  // The crash event's id and fate stay unset when analytics is skipped and no report runs.
  if (launch_options.skip_analytics) {
    log::info(ANALYTICS_TARGET, "{}", ANALYTICS_SKIPPED);
  } else {
    record.event = runner.run(crash_event_request(record));
  }

  auto path = write_crash_attachment(*data_directory, record);
  if (!path) return fail(path.error());
  log::info(TARGET, "Crash attachment written to {}", to_utf8_lossy(*path));

  if (dialog_disabled) {
    log::info(TARGET, "User opted out of the crash dialog; not reopening the launcher");
    return HandedOff{};
  }
  log::info(TARGET, "Reopening launcher {} for the crash report", to_utf8_lossy(args.launcher_exe));
  if (auto reopened = reopen_launcher(args.launcher_exe, *path); !reopened) {
    return fail(reopened.error());
  }
  return HandedOff{};
}

}  // namespace oak::watchdog
