#include "watchdog/crash_handoff.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/log.h"
#include "core/config.h"
#include "core/installs.h"
#include "platform/spawn.h"
#include "watchdog/crash_event_module.h"

namespace oak::watchdog {
namespace {

constexpr std::string_view CRASH_REPORTS_FOLDER = "crash-reports";
constexpr std::string_view ATTACHMENT_OPTION = "--crash-report-with-attachment";

bool allowed_in_file_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::int64_t seconds_since_epoch_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace

std::string attachment_file_name(std::string_view session_id) {
  std::string name;
  for (const char c : session_id) {
    if (allowed_in_file_name(c)) name += c;
  }
  if (name.empty()) name = "unknown";
  return name + ".json";
}

Result<std::string> attachment_text(const CrashAttachment& attachment) {
  try {
    nlohmann::ordered_json json;
    json["session_id"] = attachment.session_id;
    json["wanderly_version"] = attachment.wanderly_version;
    json["exit_code"] = attachment.exit_code;
    json["crashed_at"] = attachment.crashed_at;
    json["pid"] = attachment.pid;
    return json.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail("Cannot serialize attachment", {error.what()});
  }
}

Result<std::string> write_crash_attachment(const CrashAttachment& attachment) {
  const std::string folder = core::join_path(core::app_directory(), CRASH_REPORTS_FOLDER);
  const std::string path = core::join_path(folder, attachment_file_name(attachment.session_id));
  if (auto created = core::create_directories(folder); !created) {
    return fail(created.error().wrap(fmt::format("Cannot create {}", folder)));
  }
  auto text = attachment_text(attachment);
  if (!text) return fail(text.error());

  const auto cannot_write = [&](Error cause) { return fail(cause.wrap("Cannot write " + path)); };
  // Close-on-exec, so that the launcher started next does not inherit the file.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return cannot_write(Error::from_errno(errno));
  if (auto written = write_all(file.get(), *text); !written) return cannot_write(written.error());
  if (const int error = file.close(); error != 0) return cannot_write(Error::from_errno(error));
  return path;
}

Result<void> reopen_launcher(const std::string& launcher_exe, const std::string& attachment_path) {
  const auto started =
      platform::spawn_detached(launcher_exe, {std::string(ATTACHMENT_OPTION), attachment_path});
  if (!started) {
    return fail(
        Error::from_errno(started.error()).wrap(fmt::format("Cannot start {}", launcher_exe)));
  }
  return {};
}

Result<void> handle_unexpected_exit(const WatchdogArgs& args, const std::string& exit_description) {
  const bool dialog_disabled = core::crash_report_dialog_disabled();
  log::warn(TARGET, "Wanderly pid {} exited unexpectedly ({}); dialog suppressed: {}", args.pid,
            exit_description, dialog_disabled);

  report_crash_event_from_module(args, exit_description, dialog_disabled);

  const CrashAttachment attachment{args.session_id, args.wanderly_version, exit_description,
                                   seconds_since_epoch_now(), args.pid};
  auto path = write_crash_attachment(attachment);
  if (!path) return fail(path.error());
  log::info(TARGET, "Crash attachment written to {}", *path);

  if (dialog_disabled) {
    log::info(TARGET, "User opted out of the crash dialog; not reopening the launcher");
    return {};
  }
  log::info(TARGET, "Reopening launcher {} for the crash report", args.launcher_exe);
  return reopen_launcher(args.launcher_exe, *path);
}

}  // namespace oak::watchdog
