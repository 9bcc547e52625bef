#include "watchdog/crash_event_report.h"

#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "core/analytics/service.h"

namespace oak::watchdog {

void report_crash_event(const WatchdogArgs& args, const std::string& exit_description,
                        bool dialog_suppressed) {
  using core::analytics::EventKind;
  core::analytics::AnalyticsEvent event =
      core::analytics::Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{{
          .session_id = args.session_id,
          .wanderly_version = args.wanderly_version,
          .exit_code = exit_description,
          .dialog_suppressed = dialog_suppressed,
      }};
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    log::error(TARGET, "Cannot build a runtime for analytics, event dropped: {}",
               runtime.error().full_form());
    return;
  }
  runtime->block_on(core::analytics::send_analytics_event(std::move(event)));
}

}  // namespace oak::watchdog

// The entry point that the program looks up after loading this library.
extern "C" void oak_report_crash_event(const oak::watchdog::WatchdogArgs& args,
                                       const std::string& exit_description,
                                       bool dialog_suppressed) {
  oak::watchdog::report_crash_event(args, exit_description, dialog_suppressed);
}
