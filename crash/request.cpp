/*
 * Writes and reads both messages between the watchdog and its report: the request as a JSON
 * document, the outcome as a single line of text. Each writer stands next to its reader and shares
 * its keys or words with it, so a change to one side needs the same change to the other. The
 * outcome's reader even calls the writer to learn which lines to expect.
 */
#include "crash/request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "crash/crash_fields.h"

namespace oak::crash {
namespace {

using nlohmann::json;

// The request's own members; the crash facts among them come from crash_fields.cpp.
constexpr const char* VERSION_KEY = "version";
constexpr const char* ARGUMENTS_KEY = "arguments";
constexpr const char* LOG_FD_KEY = "log_fd";
constexpr const char* DEADLINE_KEY = "deadline_monotonic_ms";
constexpr const char* EVENT_ID_KEY = "event_id";
constexpr const char* RESULT_FD_KEY = "result_fd";

}  // namespace

namespace {

constexpr std::string_view REFUSED_WORD = "refused ";

}  // namespace

// A refusal starts with a word of its own because event_delivery_text gives "dropped" for it,
// which would not tell the reader that a reason follows.
std::string result_line(const DeliveryResult& result) {
  if (result.delivery != EventDelivery::Refused) {
    return std::string(event_delivery_text(result.delivery)) + "\n";
  }
  std::string line(REFUSED_WORD);
  for (const char c : result.refusal) {
    // Keeps one byte free for the line break: the last character is added at size 254, giving 255,
    // and the break makes 256. The cut counts bytes and may split a UTF-8 character, which
    // parse_result_line then repairs.
    if (line.size() + 2 > RESULT_LINE_MAX) break;
    // Where char is signed, bytes from 0x80 up are negative and would pass the "< 0x20" test,
    // turning UTF-8 text into spaces.
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  return line + "\n";
}

DeliveryResult parse_result_line(std::string_view text) {
  for (const EventDelivery delivery :
       {EventDelivery::Sent, EventDelivery::Queued, EventDelivery::Lost, EventDelivery::Dropped}) {
    // The whole line must match, break included, so "sent" without its break or with more text
    // after it stays Unknown.
    if (text == result_line({delivery})) return {delivery};
  }
  if (text.starts_with(REFUSED_WORD) && text.ends_with('\n') && text.size() <= RESULT_LINE_MAX) {
    // Drops the 8 bytes of the prefix and the final break: "refused too big\n" has 16 bytes,
    // leaving 7 for "too big".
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
    // dump() throws on a string that is not valid UTF-8, so the raw argument bytes are repaired
    // before they enter the document.
    arguments.push_back(to_utf8_lossy(argument));
  }
  json document = {
      {VERSION_KEY, CRASH_EVENT_REQUEST_VERSION},
      {ARGUMENTS_KEY, std::move(arguments)},
      {LOG_FD_KEY, request.log_fd},
      {DEADLINE_KEY, request.deadline.time_since_epoch().count()},
      {EVENT_ID_KEY, request.event_id ? json(*request.event_id) : json(nullptr)},
      {RESULT_FD_KEY, request.result_fd},
  };
  put_request_facts(request.crash, document);
  return document.dump();
}

Result<CrashEventRequest> parse_request(std::string_view text) {
  const auto cannot_read = [](std::string reason) {
    return fail("Cannot read the crash event request", {std::move(reason)});
  };
  // Without exceptions, a syntax error comes back as a discarded value, which the next line turns
  // into an ordinary failure.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return cannot_read("not a JSON object");
  const auto version = document.find(VERSION_KEY);
  if (version == document.end() || !version->is_number_integer()) {
    return cannot_read("no version");
  }
  // Compared before any other member is read, so a request of another version is refused for its
  // version and not for a key it happens to lack.
  if (*version != CRASH_EVENT_REQUEST_VERSION) {
    return cannot_read(
        fmt::format("version {} is not {}", version->dump(), CRASH_EVENT_REQUEST_VERSION));
  }
  // at() throws on a missing key and get() on a wrong type; both derive from json::exception, so
  // the catch below turns either into a failed Result. A null event id is accepted, but its key
  // must be present.
  try {
    CrashEventRequest request;
    request.arguments = document.at(ARGUMENTS_KEY).get<std::vector<std::string>>();
    if (auto facts = read_request_facts(document, request.crash); !facts) {
      return cannot_read(std::move(facts.error()));
    }
    request.log_fd = document.at(LOG_FD_KEY).get<int>();
    request.deadline = decltype(request.deadline)(
        std::chrono::milliseconds(document.at(DEADLINE_KEY).get<std::int64_t>()));
    if (const auto& id = document.at(EVENT_ID_KEY); !id.is_null()) {
      request.event_id = id.get<std::string>();
    }
    request.result_fd = document.at(RESULT_FD_KEY).get<int>();
    return request;
  } catch (const json::exception& error) {
    return cannot_read(error.what());
  }
}

}  // namespace oak::crash
