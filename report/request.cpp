/*
 * Writes the texts that pass between the watchdog and its report program: the JSON request one
 * way, a one-line result the other. parse_result_line reads back what result_line writes, so the
 * two have to change together.
 */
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
    case EventDelivery::Refused:
      return "dropped";
    case EventDelivery::Unknown:
      break;
  }
  return "unknown";
}

namespace {

constexpr std::string_view REFUSED_WORD = "refused ";

}  // namespace

std::string result_line(const DeliveryResult& result) {
  if (result.delivery != EventDelivery::Refused) {
    return std::string(event_delivery_text(result.delivery)) + "\n";
  }
  std::string line(REFUSED_WORD);
  for (const char c : result.refusal) {
    // Keeps room for this byte and the final newline, so the finished line never exceeds
    // RESULT_LINE_MAX.
    if (line.size() + 2 > RESULT_LINE_MAX) break;
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    // Real control characters become spaces, so a newline in the refusal cannot end the line
    // early.
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  return line + "\n";
}

DeliveryResult parse_result_line(std::string_view text) {
  for (const EventDelivery delivery :
       {EventDelivery::Sent, EventDelivery::Queued, EventDelivery::Lost, EventDelivery::Dropped}) {
    // The comparison includes the newline, so a line cut off before its end does not match.
    if (text == result_line({delivery})) return {delivery};
  }
  if (text.starts_with(REFUSED_WORD) && text.ends_with('\n') && text.size() <= RESULT_LINE_MAX) {
    // "refused bad key\n" has 16 bytes: 8 for the word and 1 for the newline leave the 7 of "bad
    // key". The word ends in a space, so the newline is a ninth byte at least and the length
    // cannot go below zero.
    const std::string_view reason =
        text.substr(REFUSED_WORD.size(), text.size() - REFUSED_WORD.size() - 1);
    if (reason.find('\n') == std::string_view::npos) {
      return {EventDelivery::Refused, to_utf8_lossy(std::string(reason))};
    }
  }
  return {};
}

std::string request_text(const CrashEventRequest& request) {
  json arguments = json::array();
  for (const std::string& argument : request.arguments) {
    // dump throws on invalid UTF-8, and command-line arguments may hold any bytes.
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
  // An unknown run time leaves its key out, unlike oom_killed and event_id, which are written as
  // null; parse_request expects exactly this difference.
  if (request.run_ms) document["wanderly_run_ms"] = *request.run_ms;
  return document.dump();
}

}  // namespace oak::report
