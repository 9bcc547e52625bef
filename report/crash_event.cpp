/*
 * Turns a crash record into an analytics event, sends it and translates the outcome into the
 * delivery result that goes back to the watchdog. The event is built first, then a runtime local
 * to the call drives the send to its end. A failed runtime counts as a lost event, while an error
 * from the send itself is passed to the caller.
 */
#include "report/crash_event.h"

#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "core/analytics/service.h"

namespace oak::report {

using crash::DeliveryResult;
using crash::EventDelivery;

static_assert(crash::REPORT_DEADLINE > core::analytics::DELIVERY_WAIT,
              "the watchdog must give the report at least its delivery wait");

namespace {

// How many of the crashing thread's frames the event carries.
constexpr std::size_t EVENT_FRAMES = 8;

// The switch has no default, so a compiler can warn when a new Delivery value lacks a case; a
// value outside the enum ends as Unknown.
EventDelivery event_delivery(core::analytics::Delivery delivery) {
  using core::analytics::Delivery;
  switch (delivery) {
    case Delivery::Sent:
      return EventDelivery::Sent;
    case Delivery::Queued:
      return EventDelivery::Queued;
    case Delivery::Lost:
      return EventDelivery::Lost;
    case Delivery::Dropped:
      return EventDelivery::Dropped;
    case Delivery::Refused:
      return EventDelivery::Refused;
  }
  return EventDelivery::Unknown;
}

// The frames as the event carries them: the innermost few, as short texts that name a module by
// its file name alone. No memory, register or path leaves the machine.
std::optional<std::vector<std::string>> event_frames(
    const std::optional<std::vector<crash::CrashFrame>>& frames) {
  // Absent frames stay absent, whereas an empty list gives an empty list.
  if (!frames) return std::nullopt;
  std::vector<std::string> texts;
  for (const crash::CrashFrame& frame : *frames) {
    // Twelve frames give the first 8, three give all 3.
    if (texts.size() == EVENT_FRAMES) break;
    texts.push_back(crash::frame_text(frame));
  }
  return texts;
}

}  // namespace

static_assert(crash::REPORT_DELIVERY_WAIT == core::analytics::DELIVERY_WAIT,
              "the watchdog's delivery line names the report's wait");

Result<crash::DeliveryResult> report_crash_event(const crash::CrashEventRequest& request) {
  using core::analytics::EventKind;
  const crash::CrashRecord& crash = request.crash;
  core::analytics::AnalyticsEvent event =
      core::analytics::Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{{
          .session_id = crash.session_id,
          .wanderly_version = crash.wanderly_version,
          .exit_code = platform::exit_text(crash.exit),
          .dialog_suppressed = crash.dialog_suppressed,
          .wanderly_run_ms = crash.context.run_ms,
          .oom_killed = crash.context.oom_killed,
          .crash_frames = event_frames(crash.crash_frames),
      }};
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    log::error(crash::LOG_TARGET, "Cannot build a runtime for analytics, event dropped: {}",
               runtime.error().full_form());
    // A value, not an error: the program still writes a result line and ends with 0.
    return DeliveryResult{EventDelivery::Lost};
  }
  // The send gets the deadline less 250 ms: with 5000 ms left it must be done within 4750 ms.
  auto delivered = runtime->block_on(core::analytics::send_analytics_event(
      std::move(event), request.deadline - REPORT_END_MARGIN, request.event_id));
  if (!delivered) return fail(delivered.error());
  return DeliveryResult{event_delivery(delivered->delivery), std::move(delivered->refusal)};
}

}  // namespace oak::report
