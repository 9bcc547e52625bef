/*
 * Feeds fixed texts to core_destination, pipe_handler and parse_coredump_storage and compares what
 * they return, so no result depends on the core pattern or coredump.conf of the machine that runs
 * the tests. Two of the tests walk a table and put the current row's pattern or name in the trace,
 * so that a failure tells which row broke. Destinations are compared as whole variants: the kind
 * and its contents must both match.
 */
#include "crash/core_destination.h"

#include <gtest/gtest.h>

namespace oak::crash {
namespace {

TEST(CoreDestination, FromThePatternsText) {
  struct Case {
    std::string_view pattern;
    bool uses_pid;
    CoreDestination destination;
  };
  // uses_pid goes in, the flag inside CoreFilePattern comes out. They differ for
  // "/var/crash/core.%e.%p", where %p already puts the pid in the name and nothing is appended.
  const Case cases[] = {
      {"core\n", false, CoreFilePattern{"core", false}},
      {"core", true, CoreFilePattern{"core", true}},
      {"/var/crash/core.%e.%p", true, CoreFilePattern{"/var/crash/core.%e.%p", false}},
      // "%%p" is a '%' and a 'p', and %P is the pid of another namespace: neither stops ".<pid>".
      {"/tmp/%%p.%P", true, CoreFilePattern{"/tmp/%%p.%P", true}},
      {"", true, CoreFilePattern{"", true}},
      {"", false,
       CoreNowhere{"the core pattern is empty and core_uses_pid is 0: the kernel "
                   "writes no core"}},
      {"\n", false,
       CoreNowhere{"the core pattern is empty and core_uses_pid is 0: the kernel "
                   "writes no core"}},
      {"|/lib/systemd/systemd-coredump %P %u %g %s %t 9223372036854775808 %h\n", true,
       CorePipe{"/lib/systemd/systemd-coredump"}},
      {"|  /usr/share/apport/apport -p%p -s%s -c%c", false, CorePipe{"/usr/share/apport/apport"}},
      {"| ", false, CoreNowhere{"the core pattern names a pipe without a program"}},
      {"@/run/coredump.socket\n", false, CoreSocket{"/run/coredump.socket"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.pattern);
    EXPECT_EQ(core_destination(item.pattern, item.uses_pid), item.destination);
  }
}

TEST(CoreDestination, RecognisesPipeHandlers) {
  EXPECT_EQ(pipe_handler("/lib/systemd/systemd-coredump"), PipeHandler::SystemdCoredump);
  EXPECT_EQ(pipe_handler("/usr/lib/systemd/systemd-coredump"), PipeHandler::SystemdCoredump);
  EXPECT_EQ(pipe_handler("/usr/share/apport/apport"), PipeHandler::Apport);
  // The file name has to match as a whole: ending in "-coredump" is not enough.
  EXPECT_EQ(pipe_handler("/usr/bin/my-coredump"), PipeHandler::Other);
}

// A commented-out setting does not count, spaces around the key and the value are dropped, and an
// unknown value leaves the earlier one in force: "none" followed by "tape" stays None.
TEST(CoreDestination, StorageSettingFromConfigurationFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    CoredumpStorage storage;
  } cases[] = {
      {"nothing set", {"[Coredump]\n#Storage=none\n"}, CoredumpStorage::External},
      {"journal", {"[Coredump]\nStorage=journal\n"}, CoredumpStorage::Journal},
      {"later file wins",
       {"[Coredump]\nStorage=none\n", "[Coredump]\n Storage = external \n"},
       CoredumpStorage::External},
      {"other section", {"[Other]\nStorage=none\n"}, CoredumpStorage::External},
      {"none", {"# c\n[Coredump]\nCompress=yes\nStorage=none"}, CoredumpStorage::None},
      {"unknown value kept out",
       {"[Coredump]\nStorage=none\nStorage=tape\n"},
       CoredumpStorage::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_coredump_storage(c.texts), c.storage);
  }
}

}  // namespace
}  // namespace oak::crash
