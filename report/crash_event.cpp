#include "report/crash_event.h"

#include <utility>

#include "base/log.h"
#include "base/runtime.h"
#include "core/analytics/service.h"

namespace oak::report {

static_assert(REPORT_DEADLINE > core::analytics::DELIVERY_WAIT,
              "the watchdog must give the report at least its delivery wait");

namespace {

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

}  // namespace

static_assert(REPORT_DELIVERY_WAIT == core::analytics::DELIVERY_WAIT,
              "the watchdog's delivery line names the report's wait");

Result<DeliveryResult> report_crash_event(const CrashEventRequest& request) {
  using core::analytics::EventKind;
  core::analytics::AnalyticsEvent event =
      core::analytics::Event<EventKind::WANDERLY_UNEXPECTED_EXIT>{{
          .session_id = request.session_id,
          .wanderly_version = request.wanderly_version,
          .exit_code = request.exit_description,
          .dialog_suppressed = request.dialog_suppressed,
          .wanderly_run_ms = request.run_ms,
          .oom_killed = request.oom_killed,
      }};
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    log::error(LOG_TARGET, "Cannot build a runtime for analytics, event dropped: {}",
               runtime.error().full_form());
    return DeliveryResult{EventDelivery::Lost};
  }
  auto delivered = runtime->block_on(core::analytics::send_analytics_event(
      std::move(event), request.deadline - REPORT_END_MARGIN, request.event_id));
  if (!delivered) return fail(delivered.error());
  return DeliveryResult{event_delivery(delivered->delivery), std::move(delivered->refusal)};
}

}  // namespace oak::report
