/*
 * Checks how a kernel core pattern turns into a place to search. The location tests feed patterns
 * and one fixed set of process facts to core_location and look at which variant comes back: a
 * folder with a name pattern, a pipe, a socket or nowhere. The last test builds a NamePattern by
 * hand and checks its matching alone, including a case that would be slow with naive backtracking.
 */
#include "core_dump/core_pattern.h"

#include <gtest/gtest.h>

namespace oak::core_dump {
namespace {

// Uid and gid differ, so a mix-up of the two shows in the expanded name. The slash in comm
// exercises the turn to '!', and the core limit is the largest 64-bit value, which must print in
// full.
FramesRequest game() {
  FramesRequest process;
  process.pid = 4242;
  process.uid = 1000;
  process.gid = 100;
  process.comm = "Wander/ly";
  process.executable = "/opt/wanderly/Wanderly";
  process.working_directory = "/home/ada/game";
  process.signal = 11;
  process.core_dumped = true;
  process.core_limit = 0xffffffffffffffffu;
  return process;
}

TEST(CorePattern, ExpandsWhatIsKnownAndMatchesTheRest) {
  struct Case {
    std::string_view pattern;
    bool uses_pid;
    std::string folder;
    std::string literal;  // the name with wildcards left out
    bool wildcards;
  };
  // In "%%p-%q%", "%%" gives one '%', "p-" is plain text, the unknown "%q" vanishes and so does
  // the last '%', leaving "%p-". In "core.%t.%i" the three texts "core.", "." and ".4242" remain
  // once the wildcards are left out, hence the three dots in a row.
  const Case cases[] = {
      {"core\n", false, "/home/ada/game", "core", false},
      {"core", true, "/home/ada/game", "core.4242", false},
      {"", true, "/home/ada/game", ".4242", false},
      {"cores/core.%p", true, "/home/ada/game/cores", "core.4242", false},
      {"/var/crash/%e.%P.%u.%g.%s", false, "/var/crash", "Wander!ly.4242.1000.100.11", false},
      {"/var/crash/%E-%f-%h-%c", false, "/var/crash",
       "!opt!wanderly!Wanderly-Wanderly-box-18446744073709551615", false},
      {"/tmp/%%p-%q%", false, "/tmp", "%p-", false},
      {"/tmp/core.%t.%i", true, "/tmp", "core...4242", true},
      {"/tmp/%p/core", false, "/tmp/4242", "core", false},
      {"//tmp/core", false, "//tmp", "core", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.pattern);
    const auto location = core_location(item.pattern, item.uses_pid, game(), "box");
    const auto* file = std::get_if<CoreFile>(&location);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->folder, item.folder);
    EXPECT_EQ(file->name.literal(), item.literal);
    EXPECT_EQ(file->name.has_wildcards(), item.wildcards);
  }
}

TEST(CorePattern, OtherPlaces) {
  EXPECT_EQ(core_location("|/lib/systemd/systemd-coredump %P %u %g %s %t 9223372036854775808 %h\n",
                          true, game(), "box"),
            CoreLocation(CorePipe{"/lib/systemd/systemd-coredump"}));
  EXPECT_EQ(core_location("@/run/coredump.socket", false, game(), "box"),
            CoreLocation(CoreSocket{"/run/coredump.socket"}));
  // In turn: a wildcard in the folder, a folder without a file name, a pipe without a program, and
  // two forms of an empty pattern. The empty one is nowhere only because uses_pid is false; with
  // it set, the name would be ".4242".
  for (const std::string_view pattern : {"/var/crash/%t/core", "/var/crash/", "|", "", "\n"}) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(std::holds_alternative<CoreNowhere>(core_location(pattern, false, game(), "box")));
  }
  FramesRequest lost = game();
  // A relative pattern has no folder to start from without the working directory.
  lost.working_directory.reset();
  EXPECT_TRUE(std::holds_alternative<CoreNowhere>(core_location("core", false, lost, "box")));
  // Values unknown to the watchdog are matched rather than guessed.
  lost.executable.reset();
  lost.core_limit.reset();
  const auto location = core_location("/tmp/%f.%c", false, lost, "box");
  ASSERT_TRUE(std::holds_alternative<CoreFile>(location));
  EXPECT_TRUE(std::get<CoreFile>(location).name.matches("Wanderly.0"));
}

TEST(NamePattern, Matches) {
  NamePattern name;
  name.add_text("core.");
  name.add_wildcard("%t");
  name.add_text(".4242");
  struct Case {
    std::string_view name;
    bool matches;
  };
  // The wildcard may span dots, as "1.2" does, but needs at least one character: in "core..4242"
  // it would take the second dot and leave no ".4242" to match. The whole name must fit, so an
  // extra character at either end refuses it.
  const Case cases[] = {
      {"core.1765000000.4242", true},   {"core.1.2.4242", true}, {"core..4242", false},
      {"core.1765000000.42421", false}, {"xcore.1.4242", false}, {"", false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(name.matches(item.name), item.matches);
  }
  EXPECT_EQ(name.shown(), "core.%t.4242");

  // Many wildcards against a long name that almost matches: decided at once, not by trying
  // every way to share the name among them.
  NamePattern many;
  for (int index = 0; index < 40; ++index) many.add_wildcard("%t");
  many.add_text("x");
  EXPECT_FALSE(many.matches(std::string(255, 'a')));
  EXPECT_TRUE(many.matches(std::string(254, 'a') + "x"));
}

}  // namespace
}  // namespace oak::core_dump
