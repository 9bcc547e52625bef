/*
 * Checks the conversions from locale text and zone text to names, then the order in which the
 * sources are asked, then the real process environment. The table tests feed maps through
 * lookup_in, so they neither read nor change the process's variables. Zone files come from a
 * temporary folder whose paths are handed to time_zone. Only the last test calls the functions
 * without arguments and so depends on the machine it runs on.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"

namespace oak::platform {
namespace {

using oak::testing::ScopedEnv;
using oak::testing::TempDir;
using oak::testing::write_file;

using Environment = std::map<std::string, std::string>;

// The returned function holds a reference to the map, not a copy, so the map must outlive it. The
// calls below pass a row of a table that lives for the whole test. A name absent from the map
// gives nullopt, while a name mapped to "" gives an empty string, which lets rows tell unset from
// empty.
EnvironmentLookup lookup_in(const Environment& environment) {
  return [&environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

TEST(Locale, LanguageTag) {
  // The codeset and the modifier are both dropped, so "sr_RS.UTF-8@latin" becomes "sr-RS" and the
  // script is lost. A tag that already uses hyphens passes unchanged. Spaces, slashes and bytes
  // outside ASCII make the whole text no tag instead of being cut out.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "en-US"},
      {"de", "de"},
      {"de_DE@euro", "de-DE"},
      {"sr_RS.UTF-8@latin", "sr-RS"},
      {"pt_BR", "pt-BR"},
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
      {"en US", std::nullopt},
      {"/usr/share/locale/de", std::nullopt},
      {"de\xff", std::nullopt},
  };
  for (const auto& [locale, expected] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(language_tag(locale), expected);
  }
}

TEST(Locale, PreferredLanguagesFromEnvironment) {
  // Rows with several variables give each one a different language, so the expected list shows
  // which variable was used. With LANGUAGE "de_AT:de:en" and LC_ALL "fr_FR.UTF-8", a "fr-FR" in
  // the result would mean that the two had been mixed.
  const struct {
    const char* name;
    Environment environment;
    std::vector<std::string> expected;
  } cases[] = {
      {"nothing set", {}, {}},
      {"LANG only", {{"LANG", "en_US.UTF-8"}}, {"en-US"}},
      {"LANGUAGE list first",
       {{"LANGUAGE", "de_AT:de:en"}, {"LC_ALL", "fr_FR.UTF-8"}},
       {"de-AT", "de", "en"}},
      {"LANGUAGE entries that say nothing are skipped",
       {{"LANGUAGE", ":C:fr::"}, {"LANG", "de_DE.UTF-8"}},
       {"fr"}},
      {"empty LANGUAGE falls through", {{"LANGUAGE", ""}, {"LANG", "it_IT.UTF-8"}}, {"it-IT"}},
      {"LANGUAGE of only C falls through", {{"LANGUAGE", "C"}, {"LANG", "nl_NL"}}, {"nl-NL"}},
      {"LC_ALL before LC_MESSAGES and LANG",
       {{"LC_ALL", "es_ES.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}},
       {"es-ES"}},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, {"fr-FR"}},
      {"empty LC_ALL is not set", {{"LC_ALL", ""}, {"LANG", "de_DE"}}, {"de-DE"}},
      // The first variable that is set decides, even when it says "no preference".
      {"C locale means none", {{"LC_ALL", "C"}, {"LANG", "de_DE"}}, {}},
      {"POSIX LANG means none", {{"LANG", "POSIX"}}, {}},
      {"C.UTF-8 means none", {{"LANG", "C.UTF-8"}}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(preferred_languages(lookup_in(row.environment)), row.expected);
  }
}

TEST(Locale, ZoneNameConversions) {
  using Convert = std::optional<std::string> (*)(std::string_view);
  // One table drives three converters of the same signature through a function pointer. For links,
  // the text after the last whole "zoneinfo" folder counts: "/opt/zoneinfo/a/zoneinfo/Europe/Rome"
  // gives "Europe/Rome", but "myzoneinfo" does not match. A leading "posix/" or "right/" is
  // removed from what follows. For the timezone file, only the trimmed first line is used in the
  // row that has two.
  const struct {
    Convert convert;
    std::string_view input;
    std::optional<std::string> expected;
  } cases[] = {
      {zone_from_tz, "Europe/Berlin", "Europe/Berlin"},
      {zone_from_tz, ":Europe/Berlin", "Europe/Berlin"},
      {zone_from_tz, "CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
      {zone_from_tz, ":/usr/share/zoneinfo/America/New_York", "America/New_York"},
      {zone_from_tz, ":/etc/localtime", std::nullopt},
      {zone_from_tz, ":", std::nullopt},
      {zone_from_tz, "", std::nullopt},
      {zone_from_tz, "Europe/\xc3", std::nullopt},
      {zone_from_tz, "Europe\n/Berlin", std::nullopt},
      {zone_from_link, "/usr/share/zoneinfo/Etc/UTC", "Etc/UTC"},
      {zone_from_link, "../usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {zone_from_link, "/var/db/timezone/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {zone_from_link, "zoneinfo/UTC", "UTC"},
      {zone_from_link, "/usr/share/zoneinfo/posix/Europe/Paris", "Europe/Paris"},
      {zone_from_link, "/usr/share/zoneinfo/right/UTC", "UTC"},
      {zone_from_link, "/opt/zoneinfo/a/zoneinfo/Europe/Rome", "Europe/Rome"},
      {zone_from_link, "/opt/myzoneinfo/Europe/Rome", std::nullopt},
      {zone_from_link, "/usr/share/zoneinfo/", std::nullopt},
      {zone_from_link, "/etc/zones/UTC", std::nullopt},
      {zone_from_file, "Europe/Berlin\n", "Europe/Berlin"},
      {zone_from_file, "  America/Sao_Paulo \r\nignored\n", "America/Sao_Paulo"},
      {zone_from_file, "\n", std::nullopt},
      {zone_from_file, "", std::nullopt},
      {zone_from_file, "\xff\xfe", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(row.convert(row.input), row.expected);
  }
}

TEST(Locale, TimeZoneSources) {
  TempDir dir;
  const std::string zones = dir / "usr/share/zoneinfo";
  std::filesystem::create_directories(zones + "/Asia");
  std::filesystem::create_directories(dir / "etc");
  write_file(zones + "/Asia/Tokyo", "TZif");
  ASSERT_EQ(symlink((zones + "/Asia/Tokyo").c_str(), (dir / "etc/tokyo-link").c_str()), 0);
  // The target is never created, so this link dangles. The zone must come from the text of the
  // link, not from following it.
  ASSERT_EQ(symlink("../usr/share/zoneinfo/Europe/Berlin", (dir / "etc/berlin-link").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/UTC", (dir / "etc/stray-link").c_str()), 0);
  write_file(dir / "etc/copied-localtime", "TZif");
  write_file(dir / "etc/timezone", "America/Chicago\n");

  // The timezone file says America/Chicago while the link says Europe/Berlin, so a Berlin result
  // proves that the link is asked before the file.
  const TimeZoneFiles berlin{.localtime = dir / "etc/berlin-link",
                             .timezone = dir / "etc/timezone"};
  const TimeZoneFiles copied{.localtime = dir / "etc/copied-localtime",
                             .timezone = dir / "etc/timezone"};
  const TimeZoneFiles stray{.localtime = dir / "etc/stray-link", .timezone = dir / "etc/none"};
  const TimeZoneFiles none{.localtime = dir / "etc/none", .timezone = dir / "etc/none"};
  // `files` is a reference, so the four TimeZoneFiles above must stay alive as long as the table.
  // In the row for a file without zone, TZ names a regular file outside zoneinfo: its path gives
  // no zone, reading it as a link fails, and the search goes on to the localtime link, hence
  // Europe/Berlin.
  const struct {
    const char* name;
    Environment environment;
    const TimeZoneFiles& files;
    std::optional<std::string> expected;
  } cases[] = {
      {"TZ first", {{"TZ", "Pacific/Auckland"}}, berlin, "Pacific/Auckland"},
      {"TZ with colon", {{"TZ", ":Pacific/Auckland"}}, berlin, "Pacific/Auckland"},
      {"TZ naming a zone file link",
       {{"TZ", ":" + (dir / "etc/tokyo-link")}},
       berlin,
       "Asia/Tokyo"},
      {"TZ naming a zone file", {{"TZ", zones + "/Asia/Tokyo"}}, berlin, "Asia/Tokyo"},
      {"TZ naming a file without zone",
       {{"TZ", ":" + (dir / "etc/copied-localtime")}},
       berlin,
       "Europe/Berlin"},
      {"empty TZ", {{"TZ", ""}}, berlin, "Europe/Berlin"},
      {"TZ of only a colon", {{"TZ", ":"}}, berlin, "Europe/Berlin"},
      {"localtime link", {}, berlin, "Europe/Berlin"},
      {"localtime copied, timezone file", {}, copied, "America/Chicago"},
      {"localtime outside zoneinfo, no timezone file", {}, stray, std::nullopt},
      {"nothing answers", {}, none, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(time_zone(lookup_in(row.environment), row.files), row.expected);
  }
}

// TZ changes between two calls in one process, so a zone remembered from the first call would fail
// the second check.
TEST(Locale, RealSourcesAreReadOnEachCall) {
  {
    ScopedEnv tz("TZ", "Australia/Perth");
    EXPECT_EQ(time_zone(), "Australia/Perth");
  }
  {
    ScopedEnv tz("TZ", "America/Lima");
    EXPECT_EQ(time_zone(), "America/Lima");
  }
  ScopedEnv language("LANGUAGE", "ja_JP");
  EXPECT_EQ(preferred_languages(), std::vector<std::string>{"ja-JP"});
  // LANGUAGE has to yield nothing here, or LC_ALL would never be asked. The earlier guard for
  // LANGUAGE is still alive; the two are destroyed in reverse order at the end of the test.
  ScopedEnv no_language("LANGUAGE", std::nullopt);
  ScopedEnv lc_all("LC_ALL", "C");
  EXPECT_EQ(preferred_languages(), std::vector<std::string>{});

  // This machine's own setting: whatever it is, the call answers without failing.
  ScopedEnv no_tz("TZ", std::nullopt);
  const auto zone = time_zone();
  // Having no zone is a valid answer on a machine without these sources, but it must be nullopt
  // and not an empty string.
  if (zone) {
    EXPECT_FALSE(zone->empty());
  }
}

}  // namespace
}  // namespace oak::platform
