/*
 * Turns a crash event request into one JSON object and back, and a delivery outcome into a
 * one-word line and back. request_text and parse_request must agree on the member names, their
 * types and which of them may be null or absent. parse_request refuses any version but its own
 * before it reads the other members. parse_result_line compares against what result_line produces,
 * so the two cannot drift apart.
 */
#include "watchdog/crash_event_request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace oak::watchdog {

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
  // Only a whole line matches: "sent" with its newline gives Sent, while "sent" cut short before
  // the newline, or an empty text, gives Unknown.
  for (const EventDelivery delivery :
       {EventDelivery::Sent, EventDelivery::Queued, EventDelivery::Lost, EventDelivery::Dropped}) {
    if (text == result_line(delivery)) return delivery;
  }
  return EventDelivery::Unknown;
}

std::string request_text(const CrashEventRequest& request) {
  json arguments = json::array();
  for (const std::string& argument : request.arguments) {
    // dump() throws on text that is not UTF-8, so the arguments, which may hold any bytes, are
    // made valid first. The other texts must already be UTF-8.
    arguments.push_back(to_utf8_lossy(argument));
  }
  json document = {
      {"version", CRASH_EVENT_REQUEST_VERSION},
      {"arguments", std::move(arguments)},
      {"session_id", request.session_id},
      {"wanderly_version", request.wanderly_version},
      {"exit_description", request.exit_description},
      {"dialog_suppressed", request.dialog_suppressed},
      {"oom_killed",
       request.context.oom_killed ? json(*request.context.oom_killed) : json(nullptr)},
      {"log_fd", request.log_fd},
      {"deadline_monotonic_ms", request.deadline.time_since_epoch().count()},
      {"event_id", request.event_id ? json(*request.event_id) : json(nullptr)},
      {"result_fd", request.result_fd},
  };
  // An unknown run time is left out, whereas oom_killed and event_id are written as null;
  // parse_request relies on this difference.
  if (request.context.run_ms) document["wanderly_run_ms"] = *request.context.run_ms;
  return document.dump();
}

Result<CrashEventRequest> parse_request(std::string_view text) {
  const auto cannot_read = [](std::string reason) {
    return fail("Cannot read the crash event request", {std::move(reason)});
  };
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return cannot_read("not a JSON object");
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer()) {
    return cannot_read("no version");
  }
  // Checked before the other members, so version 2 is refused as "version 2 is not 3" and not for
  // some member it lacks.
  if (*version != CRASH_EVENT_REQUEST_VERSION) {
    return cannot_read(
        fmt::format("version {} is not {}", version->dump(), CRASH_EVENT_REQUEST_VERSION));
  }
  // at() throws on a missing member and get() on one of another type. Both exceptions derive from
  // json::exception, so the handler below turns them into a refusal and no half-filled request is
  // returned.
  try {
    CrashEventRequest request;
    request.arguments = document.at("arguments").get<std::vector<std::string>>();
    request.session_id = document.at("session_id").get<std::string>();
    request.wanderly_version = document.at("wanderly_version").get<std::string>();
    request.exit_description = document.at("exit_description").get<std::string>();
    request.dialog_suppressed = document.at("dialog_suppressed").get<bool>();
    if (const auto run = document.find("wanderly_run_ms"); run != document.end()) {
      request.context.run_ms = run->get<std::uint64_t>();
    }
    if (const auto& oom = document.at("oom_killed"); !oom.is_null()) {
      request.context.oom_killed = oom.get<bool>();
    }
    request.log_fd = document.at("log_fd").get<int>();
    request.deadline = decltype(request.deadline)(
        std::chrono::milliseconds(document.at("deadline_monotonic_ms").get<std::int64_t>()));
    if (const auto& id = document.at("event_id"); !id.is_null()) {
      request.event_id = id.get<std::string>();
    }
    request.result_fd = document.at("result_fd").get<int>();
    return request;
  } catch (const json::exception& error) {
    return cannot_read(error.what());
  }
}

}  // namespace oak::watchdog
