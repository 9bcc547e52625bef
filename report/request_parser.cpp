/*
 * Reads the JSON request back into a CrashEventRequest. The shape and the version are checked
 * before the fields, and each rejection becomes an error under one common heading with its own
 * reason.
 */
#include "report/request_parser.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace oak::report {

using nlohmann::json;

Result<CrashEventRequest> parse_request(std::string_view text) {
  const auto cannot_read = [](std::string reason) {
    return fail("Cannot read the crash event request", {std::move(reason)});
  };
  // With exceptions off, malformed or empty text gives a discarded value instead of a throw.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return cannot_read("not a JSON object");
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer()) {
    return cannot_read("no version");
  }
  // Compared before other fields are read, so a request from another build is reported as a
  // version mismatch, not as some missing key.
  if (*version != CRASH_EVENT_REQUEST_VERSION) {
    return cannot_read(
        fmt::format("version {} is not {}", version->dump(), CRASH_EVENT_REQUEST_VERSION));
  }
  // at throws on a missing key and get on a wrong type; the one handler below turns both into a
  // returned error.
  try {
    CrashEventRequest request;
    request.arguments = document.at("arguments").get<std::vector<std::string>>();
    request.session_id = document.at("session_id").get<std::string>();
    request.wanderly_version = document.at("wanderly_version").get<std::string>();
    request.exit_description = document.at("exit_description").get<std::string>();
    request.dialog_suppressed = document.at("dialog_suppressed").get<bool>();
    // The key may be missing, but a null here would make get throw.
    if (const auto run = document.find("wanderly_run_ms"); run != document.end()) {
      request.run_ms = run->get<std::uint64_t>();
    }
    // Null leaves the field unset, while a missing key is an error.
    if (const auto& oom = document.at("oom_killed"); !oom.is_null()) {
      request.oom_killed = oom.get<bool>();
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

}  // namespace oak::report
