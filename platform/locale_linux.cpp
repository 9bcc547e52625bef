/*
 * Answers the user's time zone and preferred languages by asking sources in a fixed order. Time
 * zones fall from TZ to the localtime link to the timezone file; languages fall from LANGUAGE to
 * the locale variables. Helpers declared in locale.h turn raw text into names, and nullopt from
 * one of them usually moves the search on.
 */
#include <fcntl.h>

#include <cstdlib>

#include "base/file.h"
#include "platform/locale.h"

namespace oak::platform {
namespace {

std::optional<std::string> zone_from_link_at(const std::string& path) {
  auto target = read_link_at(AT_FDCWD, path.c_str());
  if (!target) return std::nullopt;
  return zone_from_link(*target);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> time_zone(const EnvironmentLookup& environment,
                                     const TimeZoneFiles& files) {
  if (const auto tz = environment("TZ"); tz && !without_colon(*tz).empty()) {
    if (auto zone = zone_from_tz(*tz)) return zone;
    // TZ=:/etc/localtime and the like name a zone file: the zone is what that file links to.
    const std::string_view path = without_colon(*tz);
    if (path.starts_with('/')) {
      if (auto zone = zone_from_link_at(std::string(path))) return zone;
    }
  }
  if (auto zone = zone_from_link_at(files.localtime)) return zone;
  if (auto content = read_file_at(AT_FDCWD, files.timezone.c_str())) {
    return zone_from_file(*content);
  }
  return std::nullopt;
}

std::vector<std::string> preferred_languages(const EnvironmentLookup& environment) {
  std::vector<std::string> languages;
  if (const auto list = environment("LANGUAGE")) {
    std::string_view rest = *list;
    while (true) {
      const std::size_t end = rest.find(':');
      // At the last piece `end` is npos, so substr takes all that remains. Empty pieces still
      // reach language_tag: ":C:fr::" splits into five and only "fr" is kept.
      if (auto tag = language_tag(rest.substr(0, end))) languages.push_back(std::move(*tag));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (!languages.empty()) return languages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto locale = environment(name);
    if (!locale || locale->empty()) continue;
    if (auto tag = language_tag(*locale)) languages.push_back(std::move(*tag));
    // Outside the tag check on purpose: LC_ALL=C yields no tag, yet LANG must not be asked.
    break;
  }
  return languages;
}

}  // namespace oak::platform
