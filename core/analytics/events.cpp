/*
 * Turns an event into its name and a JSON object of its own properties. The name comes from the
 * catalogue by the event's kind. For the properties, the payload type selects a table of keys and
 * member pointers, and each member's type selects the `put` overload that writes it, which settles
 * whether an unknown value becomes null or is left out. A text that is not valid UTF-8 stops the
 * walk, and the event then has an empty object instead of half its properties.
 */
#include "core/analytics/events.h"

#include <fmt/format.h>

#include <tuple>

#include "base/log.h"
#include "base/utf8.h"

namespace oak::core::analytics {
namespace {

// One property of a payload record: its key and the member that holds its value.
template <typename Record, typename Value>
struct Field {
  // A view, not a copy: the key must outlive the table, which the string literals used below do.
  std::string_view key;
  // Its type decides which `put` overload handles the value.
  Value Record::*member;
};

template <typename Record>
struct Tag {};

// The properties of each payload record, in field order.
constexpr auto fields(Tag<NoPayload>) { return std::tuple{}; }
constexpr auto fields(Tag<VersionPayload>) {
  return std::tuple{Field{"version", &VersionPayload::version}};
}
constexpr auto fields(Tag<ErrorPayload>) {
  return std::tuple{Field{"error", &ErrorPayload::error}};
}
constexpr auto fields(Tag<DownloadProgressPayload>) {
  using R = DownloadProgressPayload;
  return std::tuple{Field{"downloaded_file_url", &R::downloaded_file_url},
                    Field{"size_downloaded", &R::size_downloaded},
                    Field{"size_remaining", &R::size_remaining}};
}
constexpr auto fields(Tag<OptionalVersionErrorPayload>) {
  using R = OptionalVersionErrorPayload;
  return std::tuple{Field{"version", &R::version}, Field{"error", &R::error}};
}
// Order in a table does not show in the output, as nlohmann::json sorts object keys. It decides
// which fault is reported: were both texts here invalid, the log would name "version".
constexpr auto fields(Tag<VersionErrorPayload>) {
  using R = VersionErrorPayload;
  return std::tuple{Field{"version", &R::version}, Field{"error", &R::error}};
}
constexpr auto fields(Tag<UpdateStrategyPayload>) {
  using R = UpdateStrategyPayload;
  return std::tuple{Field{"version", &R::version}, Field{"strategy", &R::strategy},
                    Field{"leaf", &R::leaf}};
}
constexpr auto fields(Tag<UpdateFallbackPayload>) {
  using R = UpdateFallbackPayload;
  return std::tuple{Field{"version", &R::version}, Field{"phase", &R::phase},
                    Field{"error", &R::error}};
}
constexpr auto fields(Tag<AttemptErrorPayload>) {
  using R = AttemptErrorPayload;
  return std::tuple{Field{"message", &R::message}, Field{"attempt", &R::attempt}};
}
constexpr auto fields(Tag<CampaignPayload>) {
  return std::tuple{Field{"anon_user_id", &CampaignPayload::anon_user_id}};
}
constexpr auto fields(Tag<InstallerPayload>) {
  return std::tuple{Field{"installer_file_name", &InstallerPayload::installer_file_name}};
}
// Nothing compares a table with its struct: a member without an entry here compiles and is
// silently not sent.
constexpr auto fields(Tag<UnexpectedExitPayload>) {
  using R = UnexpectedExitPayload;
  return std::tuple{Field{"session_id", &R::session_id},
                    Field{"wanderly_version", &R::wanderly_version},
                    Field{"exit_code", &R::exit_code},
                    Field{"dialog_suppressed", &R::dialog_suppressed},
                    Field{"wanderly_run_ms", &R::wanderly_run_ms},
                    Field{"oom_killed", &R::oom_killed},
                    Field{"crash_frames", &R::crash_frames}};
}
constexpr auto fields(Tag<CrashDialogPayload>) {
  using R = CrashDialogPayload;
  return std::tuple{Field{"session_id", &R::session_id},
                    Field{"wanderly_version", &R::wanderly_version},
                    Field{"exit_code", &R::exit_code}};
}
constexpr auto fields(Tag<SessionPayload>) {
  return std::tuple{Field{"session_id", &SessionPayload::session_id}};
}
constexpr auto fields(Tag<CrashSubmitPayload>) {
  using R = CrashSubmitPayload;
  return std::tuple{Field{"session_id", &R::session_id}, Field{"issue_type", &R::issue_type},
                    Field{"share_logs", &R::share_logs}};
}
constexpr auto fields(Tag<CrashSubmitSuccessPayload>) {
  using R = CrashSubmitSuccessPayload;
  return std::tuple{Field{"session_id", &R::session_id}, Field{"intercom", &R::intercom}};
}
constexpr auto fields(Tag<SessionErrorPayload>) {
  using R = SessionErrorPayload;
  return std::tuple{Field{"session_id", &R::session_id}, Field{"error", &R::error}};
}
constexpr auto fields(Tag<CrashDismissedPayload>) {
  using R = CrashDismissedPayload;
  return std::tuple{Field{"session_id", &R::session_id}, Field{"submitted", &R::submitted},
                    Field{"relaunch", &R::relaunch}, Field{"dont_show_again", &R::dont_show_again}};
}

// Puts one value under `key`. Texts must be UTF-8: the tracking message is JSON, and a JSON
// writer cannot put anything else on the wire. On such a text, `fault` says why and false is
// returned.
bool put(nlohmann::json& object, std::string_view key, const std::string& text,
         std::string& fault) {
  // Checked before anything is written, so a refused text leaves the object as it was. Left in, it
  // would surface only later, when nlohmann::json throws while writing the message out, with the
  // key no longer known.
  if (const auto invalid = find_utf8_fault(text)) {
    fault = fmt::format("invalid UTF-8 in \"{}\" at byte {}", key, invalid->valid_up_to);
    return false;
  }
  object[std::string(key)] = text;
  return true;
}
bool put(nlohmann::json& object, std::string_view key, const std::optional<std::string>& text,
         std::string& fault) {
  if (text) return put(object, key, *text, fault);
  // The key stays, with null. In the later merge it counts as present, so a device value of that
  // name would not fill it in.
  object[std::string(key)] = nullptr;
  return true;
}
// A count that is not known is left out rather than guessed.
bool put(nlohmann::json& object, std::string_view key, const std::optional<std::uint64_t>& count,
         std::string&) {
  // Tests whether there is a count, not its value: a known 0 is written.
  if (count) object[std::string(key)] = *count;
  return true;
}
// A yes or no that could not be found out is null.
bool put(nlohmann::json& object, std::string_view key, const std::optional<bool>& answer,
         std::string&) {
  // Both branches are spelled as json so that the conditional has one type; a known false stays
  // false and does not turn into null.
  object[std::string(key)] = answer ? nlohmann::json(*answer) : nlohmann::json(nullptr);
  return true;
}
// A list of texts that is not known is left out.
bool put(nlohmann::json& object, std::string_view key,
         const std::optional<std::vector<std::string>>& texts, std::string& fault) {
  if (!texts) return true;
  // Starts as an array, not as the default null, so a known but empty list is sent as [].
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& text : *texts) {
    if (const auto invalid = find_utf8_fault(text)) {
      // The byte position counts within the one faulty element, not across the list.
      fault = fmt::format("invalid UTF-8 in \"{}\" at byte {}", key, invalid->valid_up_to);
      return false;
    }
    array.push_back(text);
  }
  object[std::string(key)] = std::move(array);
  return true;
}
template <typename Number>
requires std::is_arithmetic_v<Number>
bool put(nlohmann::json& object, std::string_view key, Number value, std::string&) {
  // Takes plain numbers and plain bools. Without this overload they would convert equally well to
  // the optional count and the optional bool, and the call would be ambiguous.
  object[std::string(key)] = value;
  return true;
}

template <typename Payload>
nlohmann::json payload_properties(const Payload& payload) {
  nlohmann::json properties = nlohmann::json::object();
  std::string fault;
  const bool complete = std::apply(
      [&](const auto&... field) {
        // Runs left to right and stops at the first false, so `fault` holds the first problem. The
        // leading true gives an empty table, as for NoPayload, a result: complete, with no
        // properties.
        return (true && ... && put(properties, field.key, payload.*field.member, fault));
      },
      fields(Tag<Payload>{}));
  if (!complete) {
    log::error(EVENTS_LOG_TARGET, "Cannot serialize event; {}", fault);
    // Throws away what was already put. The event itself is not lost: the client still merges the
    // common properties into this empty object and sends it under its name.
    return nlohmann::json::object();
  }
  return properties;
}

}  // namespace

std::string_view event_name(const AnalyticsEvent& event) {
  return catalogue_entry(event_kind(event)).name;
}

nlohmann::json event_properties(const AnalyticsEvent& event) {
  // Compiles only if every alternative has a `data` member whose type has a `fields` overload, so
  // a new event with a new payload type needs its table first.
  return std::visit([](const auto& alternative) { return payload_properties(alternative.data); },
                    event);
}

}  // namespace oak::core::analytics
