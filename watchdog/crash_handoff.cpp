#include "watchdog/crash_handoff.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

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

std::vector<std::string> fallback_attachment_parents(const char* xdg_runtime_dir,
                                                     const char* tmpdir) {
  const auto usable = [](const char* value) { return value != nullptr && value[0] == '/'; };
  std::vector<std::string> parents;
  if (usable(xdg_runtime_dir)) parents.emplace_back(xdg_runtime_dir);
  parents.emplace_back(usable(tmpdir) ? tmpdir : "/tmp");
  return parents;
}

Result<std::string> write_fallback_attachment(const std::vector<std::string>& parents,
                                              std::string_view file_name, std::string_view text) {
  std::vector<std::string> refusals;
  for (const std::string& parent : parents) {
    // mkdtemp makes a folder that did not exist, mode 0700, under a name no one can foresee;
    // whatever stands at a name it tries, a link included, is never used.
    std::string folder = core::join_path(parent, "oak_watchdog-XXXXXX");
    if (::mkdtemp(folder.data()) == nullptr) {
      refusals.push_back(fmt::format("Cannot create a folder in {}: {}", to_utf8_lossy(parent),
                                     errno_text(errno)));
      continue;
    }
    const std::string path = core::join_path(folder, file_name);
    if (auto written = replace_file(path, text, ReplacedMode::New); !written) {
      refusals.push_back(
          fmt::format("Cannot write {}: {}", to_utf8_lossy(path), written.error().full_form()));
      // replace_file leaves nothing behind on failure, so the folder is empty again.
      ::rmdir(folder.c_str());
      continue;
    }
    return path;
  }
  return fail("No folder takes the crash attachment", std::move(refusals));
}

Result<void> reopen_launcher(const std::string& launcher_exe,
                             const std::optional<std::string>& attachment_path) {
  std::vector<std::string> arguments;
  if (attachment_path) arguments = {std::string(ATTACHMENT_OPTION), *attachment_path};
  const auto started = platform::spawn_detached(launcher_exe, arguments);
  if (!started) {
    return fail(Error::from_errno(started.error())
                    .wrap(fmt::format("Cannot start {}", to_utf8_lossy(launcher_exe))));
  }
  return {};
}

Result<HandoffEnd> handle_unexpected_exit(const WatchdogArgs& args, CrashRecord record,
                                          const ReportRunner& runner,
                                          const FramesRunner& frames_runner,
                                          const std::optional<GameProbe>& game) {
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
  // Before the report, whose event carries the frames; the attachment names the core too, so
  // this runs with analytics skipped as well.
  read_where_it_crashed(record, frames_runner, game);

  const core::Args launch_options = core::load_args();
  // The crash event's id and fate stay unset when analytics is skipped and no report runs.
  if (launch_options.skip_analytics) {
    log::info(ANALYTICS_TARGET, "{}", ANALYTICS_SKIPPED);
  } else {
    record.event = runner.run(crash_event_request(record));
  }

  auto written = write_crash_attachment(*data_directory, record);
  // The user opted out: no launcher would read an attachment elsewhere.
  if (!written && dialog_disabled) return fail(written.error());
  std::optional<std::string> path;
  if (written) {
    path = std::move(*written);
    log::info(TARGET, "Crash attachment written to {}", to_utf8_lossy(*path));
  } else {
    // A read-only or full disk, or folders that others shaped, must not cost the player the
    // launcher: the attachment goes where this watchdog makes room for it.
    log::error(TARGET, "{}", written.error().full_form());
    const auto text = crash::attachment_text(record);
    Result<std::string> fallback =
        text ? write_fallback_attachment(
                   fallback_attachment_parents(getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR")),
                   crash::attachment_file_name(record.session_id), *text)
             : Result<std::string>(fail(text.error()));
    if (fallback) {
      path = std::move(*fallback);
      log::warn(TARGET, "Crash attachment written to {} instead, outside the data directory",
                to_utf8_lossy(*path));
    } else {
      log::error(TARGET,
                 "The crash report form cannot be offered, the launcher is reopened without it: "
                 "{}",
                 fallback.error().full_form());
    }
  }

  if (dialog_disabled) {
    log::info(TARGET, "User opted out of the crash dialog; not reopening the launcher");
    return HandedOff{};
  }
  if (path) {
    log::info(TARGET, "Reopening launcher {} for the crash report",
              to_utf8_lossy(args.launcher_exe));
  } else {
    log::info(TARGET, "Reopening launcher {} without a crash report",
              to_utf8_lossy(args.launcher_exe));
  }
  if (auto reopened = reopen_launcher(args.launcher_exe, path); !reopened) {
    return fail(reopened.error());
  }
  return HandedOff{};
}

}  // namespace oak::watchdog
