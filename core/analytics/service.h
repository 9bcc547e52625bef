// The one entry point through which the watchdog reports an analytics event.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "core/analytics/client.h"
#include "core/analytics/events.h"

namespace oak::core::analytics {

inline constexpr std::string_view ANALYTICS_TARGET = "oak_launcher_core::analytics";

// How long the service lets the send loop deliver before it gives up and returns.
inline constexpr std::chrono::seconds DELIVERY_WAIT{5};

// The endpoint base URL: the build setting, or OAK_TRACKING_ENDPOINT when that is set and not
// empty (staging endpoints, the local endpoint of the tests and the demonstration).
std::string tracking_endpoint();

// Reports `event` for a caller that loaded the launch options (load_args) and found that they do
// not skip analytics: creates a client, queues the event as one batch and gives the send loop up to
// DELIVERY_WAIT to deliver it, and never past `deliver_by` (a caller with a deadline of its own).
// `message_id`, when given, is the event's "messageId". Returns what became of the event by then:
// Refused, with the batcher's reason, at once when the batcher refuses it; Lost when it could not
// be queued otherwise. Every failure of the event is logged and swallowed; the
// one error returned is a client that cannot be built (no HTTP client: nothing could ever be
// delivered). Must run on a runtime that can also run the send loop; undelivered entries stay in
// the persistent queue for a later run.
// What became of one event; `refusal` names the reason of a Refused event.
struct EventFate {
  Delivery delivery;
  std::string refusal{};
};

runtime::Task<Result<EventFate>> send_analytics_event(
    AnalyticsEvent event, runtime::Clock::time_point deliver_by = runtime::Clock::time_point::max(),
    std::optional<std::string> message_id = {});

// The same with the client settings given, for tests.
runtime::Task<Result<EventFate>> send_analytics_event(
    AnalyticsEvent event, AnalyticsClientSettings settings,
    runtime::Clock::time_point deliver_by = runtime::Clock::time_point::max(),
    std::optional<std::string> message_id = {});

}  // namespace oak::core::analytics
