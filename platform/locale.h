// The user's time zone and preferred languages. Every call reads its sources anew, so a change
// made while the process runs is seen by the next call. May be called from any thread, as long
// as no other thread changes the environment meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oak::platform {

// The value of one environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Looks the name up in this process's environment.
std::optional<std::string> process_environment(const char* name);

// Where the system keeps its time zone setting.
struct TimeZoneFiles {
  // A symbolic link to the zone's file below a "zoneinfo/" folder.
  std::string localtime = "/etc/localtime";
  // The zone's name as text (Debian and its derivatives).
  std::string timezone = "/etc/timezone";
};

// The name of the current time zone, for example "Europe/Berlin": TZ when it is set and not
// empty (when it names a file, the zone that file links to), else the name /etc/localtime links
// to, else the content of /etc/timezone; nothing when none of them answers.
std::optional<std::string> time_zone(const EnvironmentLookup& environment = process_environment,
                                     const TimeZoneFiles& files = {});

// The user's preferred languages, most preferred first, as language tags ("en-US"): each entry
// of LANGUAGE, or when it gives none, the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty. Empty when there is no preference (the "C" and "POSIX" locales).
std::vector<std::string> preferred_languages(
    const EnvironmentLookup& environment = process_environment);

// The conversions behind the two calls above, on plain values.

// A TZ value without the ':' that POSIX allows in front of it.
std::string_view without_colon(std::string_view tz);

// The zone named by a TZ value: without a leading ":", and for a path into a zoneinfo folder
// only the part below it. Nothing for an empty value, a path outside a zoneinfo folder (such as
// ":/etc/localtime", which time_zone follows as a link) and a value that is not printable UTF-8.
std::optional<std::string> zone_from_tz(std::string_view tz);

// The zone named by the target of the /etc/localtime link: the part below the last "zoneinfo/"
// folder, without the "posix/" or "right/" of those variant trees. Nothing for a target outside
// any zoneinfo folder, or one that is not printable UTF-8.
std::optional<std::string> zone_from_link(std::string_view target);

// The zone named by the content of /etc/timezone: its first line without surrounding blanks.
std::optional<std::string> zone_from_file(std::string_view content);

// The language tag of a locale name: the codeset (".UTF-8") and modifier ("@euro") dropped and
// "_" written "-", so "en_US.UTF-8" gives "en-US" and "de" gives "de". Nothing for "C",
// "POSIX", an empty name, and a name with characters other than letters, digits, "_" and "-".
std::optional<std::string> language_tag(std::string_view locale);

}  // namespace oak::platform
