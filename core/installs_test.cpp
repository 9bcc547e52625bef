/*
 * Checks the lookup order, the creation and the error texts of the data directory against the real
 * environment, file system and password database. Most tests steer the code through the override
 * variable or HOME and let it create folders only below a temporary directory. Failures are
 * compared by their full text, including the operating system's error number. The last test needs
 * root, since it gives up its user id in a child process.
 */
#include "core/installs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/support/permissions.h"
#include "tests/support/temp_dir.h"

namespace oak::core {
namespace {

using oak::testing::ScopedEnv;
using oak::testing::ScopedWorkingDirectory;
using oak::testing::TempDir;

constexpr const char* OVERRIDE = "OAK_LAUNCHER_DATA_DIR";
// Starts with a slash because the tests append it directly to a home path.
constexpr const char* DEFAULT_TAIL = "/Library/Application Support/OakhollowLauncherLight";

bool is_directory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Asks the database through getpwuid, a different call from the one under test, and copies the
// result out of storage that a later call may overwrite.
std::string password_database_home() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(Installs, LocatesTheFolderFromOverrideOrHome) {
  const std::string database_home = password_database_home();
  // With an empty home, the last two rows would expect the bare tail as their path.
  ASSERT_FALSE(database_home.empty()) << "the test user needs a password-database entry";
  struct Case {
    const char* name;
    // nullopt stands for an unset variable and "" for one set to nothing; the lookup must treat
    // both alike.
    std::optional<std::string> override_value;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"override wins, nothing appended", "/srv/oak data", "/home/u", "/srv/oak data"},
      {"relative override stays relative", "data", "/home/u", "data"},
      {"empty override counts as unset", "", "/home/u", "/home/u" + std::string(DEFAULT_TAIL)},
      {"unset override", std::nullopt, "/home/u", "/home/u" + std::string(DEFAULT_TAIL)},
      {"empty HOME uses the password database", std::nullopt, "", database_home + DEFAULT_TAIL},
      {"unset HOME uses the password database", "", std::nullopt, database_home + DEFAULT_TAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv override_env(OVERRIDE, c.override_value);
    ScopedEnv home_env("HOME", c.home);
    // Only the lookup is called, since rows such as "/srv/oak data" name places that the test must
    // not create.
    EXPECT_EQ(locate_app_directory(), c.expected);
  }
}

TEST(Installs, DefaultLocationIsCreatedAndStable) {
  TempDir home;
  ScopedEnv override_env(OVERRIDE, std::nullopt);
  ScopedEnv home_env("HOME", home.path());
  const std::string expected = home.path() + DEFAULT_TAIL;
  EXPECT_EQ(app_directory(), Result<std::string>(expected));
  EXPECT_TRUE(is_directory(expected));
  // A folder placed inside shows that the second call accepts the existing directory and leaves
  // its contents alone.
  std::filesystem::create_directory(expected + "/kept");
  EXPECT_EQ(app_directory(), Result<std::string>(expected));
  EXPECT_TRUE(is_directory(expected + "/kept"));
}

TEST(Installs, OverrideCreatesEveryMissingLevel) {
  TempDir dir;
  ScopedEnv override_env(OVERRIDE, dir / "x/y");
  EXPECT_EQ(app_directory(), Result<std::string>(dir / "x/y"));
  EXPECT_TRUE(is_directory(dir / "x/y"));
  // An override is the complete path; the default folder name must not be added below it.
  EXPECT_FALSE(std::filesystem::exists(dir / "x/y/OakhollowLauncherLight"));
}

TEST(Installs, RelativeOverrideIsCreatedInTheWorkingDirectory) {
  TempDir dir;
  // The relative override resolves against this directory, while the returned path must stay
  // "data/inner".
  ScopedWorkingDirectory working_directory(dir.path());
  ScopedEnv override_env(OVERRIDE, "data/inner");
  EXPECT_EQ(app_directory(), Result<std::string>("data/inner"));
  EXPECT_TRUE(is_directory(dir / "data/inner"));
}

// Launcher and watchdog may create the folder at the same moment; neither may fail because the
// other was first at some level.
TEST(Installs, ConcurrentCreationSucceedsForBoth) {
  TempDir dir;
  // Whether the two calls collide depends on timing, hence the repetition. Each round uses a new
  // root, so all five levels, from r0 down to d in the first round, are missing when both start.
  for (int round = 0; round < 20; ++round) {
    const std::string path = dir / ("r" + std::to_string(round) + "/a/b/c/d");
    Result<void> first, second;
    // The thread writes only second and this thread only first; the join must come before second
    // is read.
    std::thread other([&] { second = create_directories(path); });
    first = create_directories(path);
    other.join();
    // error() is reached only when the expectation fails, because gtest evaluates the streamed
    // message only then.
    EXPECT_TRUE(first.has_value()) << first.error().full_form();
    EXPECT_TRUE(second.has_value()) << second.error().full_form();
  }
}

TEST(Installs, CreationFailuresCarryTheOperatingSystemError) {
  TempDir dir;
  oak::testing::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "locked");
  // Mode 0555 takes away the write permission, so "sub" cannot be created inside.
  chmod((dir / "locked").c_str(), 0555);
  struct Case {
    const char* name;
    std::string override_value;
    std::string expected;
  };
  const Case cases[] = {
      {"override names a regular file", dir / "file",
       "Cannot create app directory: File exists (os error 17)"},
      {"a parent is a regular file", dir / "file/sub",
       "Cannot create app directory: Not a directory (os error 20)"},
      {"a parent is read-only", dir / "locked/sub/data",
       "Cannot create app directory: Permission denied (os error 13)"},
  };
  // Root is not held back by mode 0555, so the read-only row needs to run without that privilege.
  oak::testing::run_without_permission_override([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScopedEnv override_env(OVERRIDE, c.override_value);
      const auto path = app_directory();
      // Stops before error() is called on a result that holds a path; the return leaves just this
      // lambda.
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().full_form(), c.expected);
    }
  });
}

TEST(InstallsDeathTest, MissingHomeIsAnError) {
  // Only root can become a user without a password-database entry; the child does so before
  // looking for the home directory.
  constexpr uid_t UNKNOWN_USER = 3999999;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without an entry";
  if (getpwuid(UNKNOWN_USER) != nullptr) GTEST_SKIP() << "uid " << UNKNOWN_USER << " exists";
  // With both variables unset, the password database is the last source left, and the chosen user
  // id has no entry there.
  ScopedEnv override_env(OVERRIDE, std::nullopt);
  ScopedEnv home_env("HOME", std::nullopt);
  // The user change happens in the child, so the test process keeps its root id. The exit code
  // tells the outcomes apart: 1 for the expected error, 2 when the switch failed, 3 when a path
  // was found after all. The pattern is anchored at both ends, so additional output on standard
  // error fails the test.
  EXPECT_EXIT(
      {
        if (setresuid(UNKNOWN_USER, UNKNOWN_USER, UNKNOWN_USER) != 0) std::_Exit(2);
        const auto path = app_directory();
        std::fprintf(stderr, "%s\n", path ? path->c_str() : path.error().full_form().c_str());
        std::_Exit(path ? 3 : 1);
      },
      ::testing::ExitedWithCode(1), "^Failed to get current directory\n$");
}

}  // namespace
}  // namespace oak::core
