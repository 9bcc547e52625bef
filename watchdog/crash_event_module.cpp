#include "watchdog/crash_event_module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/process_arguments.h"
#include "core/config.h"
#include "core/environment.h"
#include "watchdog/command_line.h"

namespace oak::watchdog {
namespace {

// The analytics service's log target (core/analytics/service.h, not included: the program links
// none of the analytics).
constexpr std::string_view ANALYTICS_TARGET = "oak_launcher_core::analytics";

using ReportCrashEvent = void (*)(const WatchdogArgs&, const std::string&, bool);

// In the program's own installation, found from the executable's real path whatever the working
// directory or PATH: never a library found by search, which another folder could supply.
Result<std::string> module_path() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::from_errno(error.value()).wrap("Cannot find the executable"));
  return (executable.parent_path() / OAK_CRASH_EVENT_MODULE_DIR / CRASH_EVENT_MODULE)
      .lexically_normal()
      .string();
}

// The launch options as the report will read them, without its log lines, which the report
// writes itself.
bool analytics_skipped() {
  return core::merge_args(core::parse_source(process_arguments()),
                          core::parse_source(core::config_arguments()))
      .skip_analytics;
}

Result<ReportCrashEvent> load_entry() {
  auto path = module_path();
  if (!path) return fail(path.error());
  // Never closed: the process ends soon after the handoff.
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail(dlerror());
  void* entry = dlsym(module, CRASH_EVENT_ENTRY);
  if (entry == nullptr) return fail(dlerror());
  return reinterpret_cast<ReportCrashEvent>(entry);
}

}  // namespace

void report_crash_event_from_module(const WatchdogArgs& args, const std::string& exit_description,
                                    bool dialog_suppressed) {
  if (analytics_skipped()) {
    // The report would return at once; the same lines, without loading it and all under it.
    (void)core::load_args();
    log::info(ANALYTICS_TARGET,
              "TRACKING_WRITE_KEY running with --skip-analytics, tracking is not available");
    return;
  }
  auto entry = load_entry();
  if (!entry) {
    log::error(TARGET, "Cannot load the crash event report, event dropped: {}",
               entry.error().full_form());
    return;
  }
  (*entry)(args, exit_description, dialog_suppressed);
}

}  // namespace oak::watchdog
