// The catalogue of analytics events that the launcher and the watchdog report. Each event is one
// alternative of AnalyticsEvent; the catalogue gives it a fixed wire name and a set of
// properties, which the analytics service turns into a tracking message.
//
// An alternative is Event<EventKind::X>, whose `data` is the payload record of its property set:
//
//   AnalyticsEvent event = Event<EventKind::LAUNCHER_OPEN>{{.version = "1.24.4"}};
//
// The payload type of every alternative follows from the catalogue at compile time, so an event
// always carries the properties its name promises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace oak::core::analytics {

// The catalogue belongs to the analytics client module and logs under its target.
inline constexpr std::string_view EVENTS_LOG_TARGET = "oak_launcher_core::analytics::client";

// The alternatives, in catalogue order.
enum class EventKind : std::uint8_t {
  LAUNCHER_OPEN,
  LAUNCHER_CLOSE,
  FETCH_VERSION_START,
  FETCH_VERSION_SUCCESS,
  FETCH_VERSION_ERROR,
  DOWNLOAD_VERSION,
  DOWNLOAD_VERSION_PROGRESS,
  DOWNLOAD_VERSION_SUCCESS,
  DOWNLOAD_VERSION_ERROR,
  DOWNLOAD_VERSION_CANCELLED,
  DOWNLOAD_VERSION_SKIPPED,
  INSTALL_VERSION_START,
  INSTALL_VERSION_SUCCESS,
  INSTALL_VERSION_ERROR,
  INSTALL_VERSION_SKIPPED,
  UPDATE_STRATEGY_DECIDED,
  UPDATE_STRATEGY_FALLBACK,
  LAUNCH_CLIENT_START,
  LAUNCH_CLIENT_SUCCESS,
  LAUNCH_CLIENT_ERROR,
  LAUNCHER_UPDATE_CHECKING,
  LAUNCHER_UPDATE_AVAILABLE,
  LAUNCHER_UPDATE_NOT_AVAILABLE,
  LAUNCHER_UPDATE_CANCELLED,
  LAUNCHER_UPDATE_ERROR,
  LAUNCHER_UPDATE_DOWNLOADED,
  FLOW_ATTEMPT_ERROR,
  RETRY_FLOW_BUTTON_CLICK,
  CAMPAIGN_ATTRIBUTION_DETECTED,
  LAUNCHER_INSTALLER_START,
  LAUNCHER_INSTALLER_FINISH,
  WANDERLY_UNEXPECTED_EXIT,
  CRASH_REPORT_DIALOG_SHOWN,
  CRASH_REPORT_FORM_OPENED,
  CRASH_REPORT_SUBMIT,
  CRASH_REPORT_SUBMIT_SUCCESS,
  CRASH_REPORT_SUBMIT_ERROR,
  CRASH_REPORT_DISMISSED,
};
inline constexpr std::size_t EVENT_COUNT = 38;

// The property sets. Each has one payload record below; its fields, in order, are the
// properties.
enum class PropertySet : std::uint8_t {
  None,  // no properties
  V,     // version
  E,     // error
  P,     // downloaded_file_url, size_downloaded, size_remaining
  VoE,   // version (null when absent), error
  VE,    // version, error
  VSL,   // version, strategy, leaf
  VPE,   // version, phase, error
  MA,    // message, attempt
  A,     // anon_user_id
  I,     // installer_file_name
  X4,    // session_id, wanderly_version, exit_code, dialog_suppressed, and the crash context
  X3,    // session_id, wanderly_version, exit_code
  S,     // session_id
  SIS,   // session_id, issue_type, share_logs
  SC,    // session_id, intercom
  SE,    // session_id, error
  SD,    // session_id, submitted, relaunch, dont_show_again
};

struct NoPayload {
  friend bool operator==(const NoPayload&, const NoPayload&) = default;
};
struct VersionPayload {
  std::string version;
  friend bool operator==(const VersionPayload&, const VersionPayload&) = default;
};
struct ErrorPayload {
  std::string error;
  friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};
struct DownloadProgressPayload {
  std::string downloaded_file_url;
  std::uint64_t size_downloaded = 0;
  std::uint64_t size_remaining = 0;
  friend bool operator==(const DownloadProgressPayload&, const DownloadProgressPayload&) = default;
};
struct OptionalVersionErrorPayload {
  std::optional<std::string> version;
  std::string error;
  friend bool operator==(const OptionalVersionErrorPayload&,
                         const OptionalVersionErrorPayload&) = default;
};
struct VersionErrorPayload {
  std::string version;
  std::string error;
  friend bool operator==(const VersionErrorPayload&, const VersionErrorPayload&) = default;
};
struct UpdateStrategyPayload {
  std::string version;
  std::string strategy;
  std::string leaf;
  friend bool operator==(const UpdateStrategyPayload&, const UpdateStrategyPayload&) = default;
};
struct UpdateFallbackPayload {
  std::string version;
  std::string phase;
  std::string error;
  friend bool operator==(const UpdateFallbackPayload&, const UpdateFallbackPayload&) = default;
};
struct AttemptErrorPayload {
  std::string message;
  std::uint8_t attempt = 0;
  friend bool operator==(const AttemptErrorPayload&, const AttemptErrorPayload&) = default;
};
struct CampaignPayload {
  std::string anon_user_id;
  friend bool operator==(const CampaignPayload&, const CampaignPayload&) = default;
};
struct InstallerPayload {
  std::string installer_file_name;
  friend bool operator==(const InstallerPayload&, const InstallerPayload&) = default;
};
struct UnexpectedExitPayload {
  std::string session_id;
  std::string wanderly_version;
  std::string exit_code;
  bool dialog_suppressed = false;
  // Milliseconds from the Wanderly's start to its end; left out when the start was not read.
  std::optional<std::uint64_t> wanderly_run_ms;
  // Whether the kernel's OOM killer ended it; null when its cgroup's counter was not readable.
  std::optional<bool> oom_killed;
  // Where it crashed, innermost first: at most 8 short texts such as
  // "render_frame (Wanderly+0x1159)", with module file names only; left out without a core.
  std::optional<std::vector<std::string>> crash_frames{};
  friend bool operator==(const UnexpectedExitPayload&, const UnexpectedExitPayload&) = default;
};
struct CrashDialogPayload {
  std::string session_id;
  std::string wanderly_version;
  std::string exit_code;
  friend bool operator==(const CrashDialogPayload&, const CrashDialogPayload&) = default;
};
struct SessionPayload {
  std::string session_id;
  friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
};
struct CrashSubmitPayload {
  std::string session_id;
  std::string issue_type;
  bool share_logs = false;
  friend bool operator==(const CrashSubmitPayload&, const CrashSubmitPayload&) = default;
};
struct CrashSubmitSuccessPayload {
  std::string session_id;
  bool intercom = false;
  friend bool operator==(const CrashSubmitSuccessPayload&,
                         const CrashSubmitSuccessPayload&) = default;
};
struct SessionErrorPayload {
  std::string session_id;
  std::string error;
  friend bool operator==(const SessionErrorPayload&, const SessionErrorPayload&) = default;
};
struct CrashDismissedPayload {
  std::string session_id;
  bool submitted = false;
  bool relaunch = false;
  bool dont_show_again = false;
  friend bool operator==(const CrashDismissedPayload&, const CrashDismissedPayload&) = default;
};

// The payload record of each property set, in PropertySet order.
using PropertySetPayloads =
    std::tuple<NoPayload, VersionPayload, ErrorPayload, DownloadProgressPayload,
               OptionalVersionErrorPayload, VersionErrorPayload, UpdateStrategyPayload,
               UpdateFallbackPayload, AttemptErrorPayload, CampaignPayload, InstallerPayload,
               UnexpectedExitPayload, CrashDialogPayload, SessionPayload, CrashSubmitPayload,
               CrashSubmitSuccessPayload, SessionErrorPayload, CrashDismissedPayload>;
static_assert(std::tuple_size_v<PropertySetPayloads> ==
              static_cast<std::size_t>(PropertySet::SD) + 1);

template <PropertySet S>
using PayloadOfSet = std::tuple_element_t<static_cast<std::size_t>(S), PropertySetPayloads>;

struct CatalogueEntry {
  // Sent on the wire as the tracking message's event name.
  std::string_view name;
  PropertySet properties;
};

// One entry per alternative, indexed by EventKind.
inline constexpr std::array<CatalogueEntry, EVENT_COUNT> CATALOGUE{{
    {"Launcher Open", PropertySet::V},
    {"Launcher Close", PropertySet::V},
    {"Fetch Version Start", PropertySet::None},
    {"Fetch Version Success", PropertySet::V},
    {"Fetch Version Error", PropertySet::E},
    {"Download Version", PropertySet::V},
    {"Download Version Progress", PropertySet::P},
    {"Download Version Success", PropertySet::V},
    {"Download Version Error", PropertySet::VoE},
    {"Download Version Cancelled", PropertySet::V},
    {"Download Version Skipped", PropertySet::V},
    {"Install Version Start", PropertySet::V},
    {"Install Version Success", PropertySet::V},
    {"Install Version Error", PropertySet::VoE},
    {"Install Version Skipped", PropertySet::V},
    {"Update Strategy Decided", PropertySet::VSL},
    {"Update Strategy Fallback", PropertySet::VPE},
    {"Launch Client Start", PropertySet::V},
    {"Launch Client Success", PropertySet::V},
    {"Launch Client Error", PropertySet::VE},
    {"Launcher Update Checking", PropertySet::None},
    {"Launcher Update Available", PropertySet::V},
    {"Launcher Update Not Available", PropertySet::None},
    {"Launcher Update Cancelled", PropertySet::V},
    {"Launcher Update Error", PropertySet::VE},
    {"Launcher Update Downloaded", PropertySet::V},
    // The wire name differs from the identifier; both are as the tracking plan has them.
    {"Launcher Attempt Error", PropertySet::MA},
    {"Retry Flow Button Click", PropertySet::V},
    {"Campaign Attribution Detected", PropertySet::A},
    {"Launcher Installer Start", PropertySet::I},
    {"Launcher Installer Finish", PropertySet::I},
    {"Wanderly Unexpected Exit", PropertySet::X4},
    {"Crash Report Dialog Shown", PropertySet::X3},
    {"Crash Report Form Opened", PropertySet::S},
    {"Crash Report Submit", PropertySet::SIS},
    {"Crash Report Submit Success", PropertySet::SC},
    {"Crash Report Submit Error", PropertySet::SE},
    {"Crash Report Dismissed", PropertySet::SD},
}};
static_assert(static_cast<std::size_t>(EventKind::CRASH_REPORT_DISMISSED) + 1 == EVENT_COUNT);

constexpr const CatalogueEntry& catalogue_entry(EventKind kind) {
  return CATALOGUE[static_cast<std::size_t>(kind)];
}

template <EventKind K>
using PayloadOf = PayloadOfSet<catalogue_entry(K).properties>;

// The alternative K of AnalyticsEvent.
template <EventKind K>
struct Event {
  static constexpr EventKind KIND = K;
  PayloadOf<K> data;
  friend bool operator==(const Event&, const Event&) = default;
};

namespace detail {
template <std::size_t... I>
std::variant<Event<static_cast<EventKind>(I)>...> event_variant(std::index_sequence<I...>);
}  // namespace detail

// One of the 38 events; its index is its EventKind.
using AnalyticsEvent = decltype(detail::event_variant(std::make_index_sequence<EVENT_COUNT>{}));

inline EventKind event_kind(const AnalyticsEvent& event) {
  return static_cast<EventKind>(event.index());
}

// The event's wire name, chosen only by its alternative.
std::string_view event_name(const AnalyticsEvent& event);

// The event's properties: a JSON object with one member per field of its payload, keyed by the
// field's name (an empty object for the alternatives without payload). A version that is absent
// is present as null; sizes keep their full 64 bits. Never fails: a payload text that is not
// valid UTF-8, which no JSON writer can put on the wire, gives an empty object and the ERROR
// line "Cannot serialize event; {}" with target EVENTS_LOG_TARGET.
nlohmann::json event_properties(const AnalyticsEvent& event);

}  // namespace oak::core::analytics
