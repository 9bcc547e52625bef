/*
 * Turns two facts of a crash record, the event's fate and the wake-up time, into the values that
 * the attachment shows.
 */
#include "crash/crash_record.h"

namespace oak::crash {

std::string_view event_delivery_text(EventDelivery delivery) {
  switch (delivery) {
    case EventDelivery::Sent:
      return "sent";
    case EventDelivery::Queued:
      return "queued";
    case EventDelivery::Lost:
      return "lost";
    case EventDelivery::Dropped:
    case EventDelivery::Refused:
      return "dropped";
    case EventDelivery::Unknown:
      break;
  }
  return "unknown";
}

std::int64_t crashed_at(const CrashRecord& record) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(record.woke_at.time_since_epoch()).count();
  // The cast above drops fractions of a second; a wall clock set before 1970 gives 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace oak::crash
