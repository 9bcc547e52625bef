#include "report/request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace oak::report {

using nlohmann::json;

std::string_view event_delivery_text(EventDelivery delivery) {
  switch (delivery) {
    case EventDelivery::Sent:
      return "sent";
    case EventDelivery::Queued:
      return "queued";
    case EventDelivery::Lost:
      return "lost";
    case EventDelivery::Dropped:
      return "dropped";
    case EventDelivery::Unknown:
      break;
  }
  return "unknown";
}

std::string result_line(EventDelivery delivery) {
  return std::string(event_delivery_text(delivery)) + "\n";
}

EventDelivery parse_result_line(std::string_view text) {
  for (const EventDelivery delivery :
       {EventDelivery::Sent, EventDelivery::Queued, EventDelivery::Lost, EventDelivery::Dropped}) {
    if (text == result_line(delivery)) return delivery;
  }
  return EventDelivery::Unknown;
}

std::string request_text(const CrashEventRequest& request) {
  json arguments = json::array();
  for (const std::string& argument : request.arguments) {
    arguments.push_back(to_utf8_lossy(argument));
  }
  json document = {
      {"version", CRASH_EVENT_REQUEST_VERSION},
      {"arguments", std::move(arguments)},
      {"session_id", request.session_id},
      {"wanderly_version", request.wanderly_version},
      {"exit_description", request.exit_description},
      {"dialog_suppressed", request.dialog_suppressed},
      {"oom_killed", request.oom_killed ? json(*request.oom_killed) : json(nullptr)},
      {"log_fd", request.log_fd},
      {"deadline_monotonic_ms", request.deadline.time_since_epoch().count()},
      {"event_id", request.event_id ? json(*request.event_id) : json(nullptr)},
      {"result_fd", request.result_fd},
  };
  if (request.run_ms) document["wanderly_run_ms"] = *request.run_ms;
  return document.dump();
}

}  // namespace oak::report
