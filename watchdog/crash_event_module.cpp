#include "watchdog/crash_event_module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "watchdog/command_line.h"

namespace oak::watchdog {
namespace {

using ReportCrashEvent = void (*)(const WatchdogArgs&, const std::string&, bool);

// Next to the executable, whatever the working directory or PATH: never a library found by
// search, which another folder could supply.
Result<std::string> module_path() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::from_errno(error.value()).wrap("Cannot find the executable"));
  return (executable.parent_path() / CRASH_EVENT_MODULE).string();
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
  auto entry = load_entry();
  if (!entry) {
    log::error(TARGET, "Cannot load the crash event report, event dropped: {}",
               entry.error().full_form());
    return;
  }
  (*entry)(args, exit_description, dialog_suppressed);
}

}  // namespace oak::watchdog
