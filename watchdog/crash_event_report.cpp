/*
 * Turns a crash event request into one analytics event and blocks the caller until its sending has
 * ended, on a runtime that lives only for this call. A runtime that cannot be built is logged and
 * gives Delivery::Lost as an ordinary value, not as an error.
 */
#include "watchdog/crash_event_report.h"

#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "core/analytics/service.h"
#include "watchdog/command_line.h"

namespace oak::watchdog {

static_assert(REPORT_DEADLINE > core::analytics::DELIVERY_WAIT,
              "the watchdog must give the report at least its delivery wait");

Result<core::analytics::Delivery> report_crash_event(const CrashEventRequest& request) {
  using core::analytics::EventKind;
  core::analytics::AnalyticsEvent event =
      core::analytics::Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{{
          .session_id = request.session_id,
          .wanderly_version = request.wanderly_version,
          .exit_code = request.exit_description,
          .dialog_suppressed = request.dialog_suppressed,
          .wanderly_run_ms = request.context.run_ms,
          .oom_killed = request.context.oom_killed,
      }};
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    log::error(TARGET, "Cannot build a runtime for analytics, event dropped: {}",
               runtime.error().full_form());
    return core::analytics::Delivery::Lost;
  }
  // The watchdog waits for the report until the same deadline, so sending has to stop a margin
  // earlier to leave time for an orderly end.
  return runtime->block_on(core::analytics::send_analytics_event(
      std::move(event), request.deadline - REPORT_END_MARGIN));
}

}  // namespace oak::watchdog
