/*
 * Runs the config readers and analytics_user_id against real files in a temporary data directory
 * and checks return values, log lines, file bytes, permission bits and folder entries. The
 * functions under test take no path, so the fixture points OAK_LAUNCHER_DATA_DIR at its own folder
 * before a test body starts. Two tables drive many small files through the same calls. The other
 * tests set up one file-system situation, such as a read-only folder, a size limit or a link, and
 * check what a rewrite leaves behind.
 */
#include "core/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/log_recorder.h"
#include "tests/support/permissions.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uuid_v4.h"

namespace oak::core {
namespace {

using oak::testing::is_uuid_v4;
using oak::testing::log_recorder;
using oak::testing::LoggedLine;
using oak::testing::read_file;
using oak::testing::ScopedEnv;
using oak::testing::TempDir;
using oak::testing::write_file;

// A data directory of its own for each test, and an empty log.
class ConfigTest : public ::testing::Test {
 protected:
  // The recorder outlives a single test, so lines logged earlier would otherwise turn up in this
  // test's comparisons.
  ConfigTest() { log_recorder().clear(); }

  std::string config_path() const { return dir_ / "config.json"; }

  // Names of the direct entries, subfolders included but not entered. Directory iteration has no
  // defined order, hence the sort. Comparing the whole list is what reveals a leftover temporary
  // file.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay above data_dir_: members are initialised in order of declaration and data_dir_ reads
  // dir_.path(). Destruction runs the other way round, so the folder outlives the variable that
  // points at it.
  TempDir dir_;
  ScopedEnv data_dir_{"OAK_LAUNCHER_DATA_DIR", dir_.path()};
};

// Tests compare whole LoggedLine values, so level and target are checked along with the message.
LoggedLine config_error(std::string message) {
  return {log::Level::Error, std::string(CONFIG_TARGET), std::move(message)};
}

// The mask drops the file type and keeps the set-id and sticky bits along with the nine access
// bits. If stat fails, the failure is recorded and the zeroed status gives 0. stat follows a
// symbolic link to its target.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sets the umask for one test, so that expected permission bits do not depend on the caller's.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, which is the only thing needed to
  // undo it. The mask belongs to the whole process, so it must be put back before another test
  // runs.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// A marker, not an expected value: a generated id cannot be known beforehand, so the test checks
// its form instead.
constexpr std::string_view NEW_ID = "<new id>";

// Calls the three readers on each file and checks results and log together.
// analytics_user_id_or_fallback comes last because it is the one that may write the file, and the
// expected log lines follow the same order.
TEST_F(ConfigTest, ReadersOnEveryKindOfFile) {
  // The object is level 1, so the 512th '[' opens level 513. Six characters stand before the first
  // bracket, which puts that one at column 6 + 512 = 518, the column expected below.
  const std::string too_deep = "{\"a\": " + std::string(600, '[') + std::string(600, ']') + "}";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    bool dialog_disabled;
    std::vector<std::string> arguments;
    std::string_view user_id;        // NEW_ID: a generated one
    std::string read_error;          // full form; empty when the file reads fine
    // Looked at only when read_error is empty: for a file that reads fine but whose id cannot be
    // used.
    std::string user_id_error = {};  // full form logged for the user id, if any
    mode_t mode = 0644;
  };
  const std::string parse_failure = "Failed to parse JSON: ";
  const std::string read_failure = "Failed to read config.json: ";
  // Cases with a NUL byte pass an explicit length, since a plain literal would end at that byte.
  // In the first, the object takes 23 characters, the NUL is column 24, and the 11 characters
  // after it make 35. For an overflowing number the column is that of its last character: 1e400
  // fills columns 8 to 12.
  const Case cases[] = {
      {"no file", std::nullopt, false, {}, NEW_ID, "", ""},
      {"whitespace only",
       " \n\t ",
       false,
       {},
       "none",
       parse_failure + "parse error at line 2, column 3: syntax error while parsing value - "
                       "unexpected end of input; expected '[', '{', or a literal"},
      {"an array",
       " \n  [1, 2]",
       false,
       {},
       "none",
       parse_failure + "invalid type: expected a JSON object at line 2, column 3"},
      {"trailing text",
       "{} x",
       false,
       {},
       "none",
       parse_failure + "parse error at line 1, column 4: syntax error while parsing value - "
                       "invalid literal; last read: '{} x'; expected end of input"},
      {"a NUL byte after the object",
       std::string("{\"cmd-arguments\":\"--x\"}\0{\"more\": 1}", 35),
       false,
       {},
       "none",
       parse_failure + "parse error at line 1, column 24: syntax error while parsing value - "
                       "unexpected NUL byte; expected end of input"},
      {"a NUL byte after trailing whitespace",
       std::string("{}\n \0", 5),
       false,
       {},
       "none",
       parse_failure + "parse error at line 2, column 2: syntax error while parsing value - "
                       "unexpected NUL byte; expected end of input"},
      {"byte order mark",
       "\xEF\xBB\xBF{}",
       false,
       {},
       "none",
       parse_failure + "parse error at line 1, column 1: unexpected byte order mark"},
      {"number beyond double",
       "{\"a\": [1e400]}",
       false,
       {},
       "none",
       parse_failure + "number overflow parsing '1e400' at line 1, column 12"},
      {"nested too deep",
       too_deep,
       false,
       {},
       "none",
       parse_failure + "nesting deeper than 512 levels at line 1, column 518"},
      {"invalid utf-8",
       "{\"a\": \"\xFF\"}",
       false,
       {},
       "none",
       read_failure + "invalid utf-8 sequence of 1 bytes from index 7"},
      {"unreadable",
       "{}",
       false,
       {},
       "none",
       read_failure + "Permission denied (os error 13)",
       "",
       0},
      {"wrong types",
       R"({"analytics-user-id": 42, "cmd-arguments": ["--skip-analytics"],
           "crash-report-dialog-disabled": 1})",
       false,
       {},
       "none",
       "",
       "Value under key analytics-user-id is in a wrong format"},
      {"the string true, an empty id, spaces at the ends and doubled",
       R"({"crash-report-dialog-disabled": "true", "analytics-user-id": "",
           "cmd-arguments": " --a  --b "})",
       false,
       {"", "--a", "", "--b", ""},
       "",
       ""},
      {"null, tabs and line breaks are no separators",
       R"({"crash-report-dialog-disabled": null, "analytics-user-id": "u",
           "cmd-arguments": "a\tb\nc"})",
       false,
       {"a\tb\nc"},
       "u",
       ""},
      {"an empty argument string",
       R"({"cmd-arguments": "", "analytics-user-id": "u"})",
       false,
       {""},
       "u",
       ""},
      {"duplicate keys, the last wins",
       R"({"crash-report-dialog-disabled": false, "analytics-user-id": "first",
           "cmd-arguments": "x", "crash-report-dialog-disabled": true,
           "analytics-user-id": "last", "cmd-arguments": "y z"})",
       true,
       {"y", "z"},
       "last",
       ""},
  };
  // Without the permission override, so that the unreadable file really is unreadable.
  oak::testing::run_without_permission_override([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The case without a file needs the previous one gone, and the others start without
      // inherited permission bits. Removing a file that does not exist is no error here.
      std::filesystem::remove(config_path());
      if (c.content) {
        write_file(config_path(), *c.content);
        // Set after writing, because mode 0 would already keep the content from being written.
        chmod(config_path().c_str(), c.mode);
      }
      log_recorder().clear();

      std::vector<LoggedLine> expected_log;
      EXPECT_EQ(crash_report_dialog_disabled(), c.dialog_disabled);
      EXPECT_EQ(config_arguments(), c.arguments);
      const std::string user_id = analytics_user_id_or_fallback();
      if (!c.read_error.empty()) {
        // config_arguments logs only the outer message, while the other two readers log the cause
        // as well. Cutting at the first ": " turns "Failed to parse JSON: parse error at ..." into
        // "Failed to parse JSON".
        const std::string short_form = c.read_error.substr(0, c.read_error.find(": "));
        expected_log = {
            config_error("Cannot read config, crash report dialog stays enabled: " + c.read_error),
            config_error("Error on reading config content: " + short_form),
            config_error("Cannot get user id from config, fallback is used: " + c.read_error),
        };
      } else if (!c.user_id_error.empty()) {
        // Here the other two readers stay silent: a value of the wrong type just gives false or an
        // empty list.
        expected_log = {
            config_error("Cannot get user id from config, fallback is used: " + c.user_id_error)};
      }
      EXPECT_EQ(log_recorder().lines(), expected_log);

      if (c.user_id == NEW_ID) {
        EXPECT_TRUE(is_uuid_v4(user_id)) << user_id;
      } else {
        EXPECT_EQ(user_id, c.user_id);
        // Only a missing id writes the file.
        chmod(config_path().c_str(), 0644);
        EXPECT_EQ(read_file(config_path()), c.content.value_or(""));
      }
    }
  });
}

// With umask 022 a new file is expected to get 0644. The last check calls again and must get the
// stored id, not a second new one.
TEST_F(ConfigTest, NewFileHoldsOnlyTheIdOnThreeLines) {
  ScopedUmask mask(022);
  const auto id = analytics_user_id();
  ASSERT_TRUE(id.has_value()) << id.error().full_form();
  EXPECT_TRUE(is_uuid_v4(*id)) << *id;
  EXPECT_EQ(read_file(config_path()), "{\n  \"analytics-user-id\": \"" + *id + "\"\n}");
  EXPECT_EQ(mode_of(config_path()), 0644u);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(analytics_user_id(), *id);
}

// Keys sort by bytes at every level: "Upper" precedes "analytics-user-id" because 'U' is 0x55 and
// 'a' is 0x61, and "zeta" has its inner "a" moved before "b".
TEST_F(ConfigTest, RewriteOrdersKeysAndKeepsEveryValue) {
  write_file(config_path(), R"( {"zeta": {"b": [1, {}, [], {"y": null, "x": false}], "a": {}},
    "Upper": "gr\u00fc\u00df \ud83c\udf33 \u0001 \"q\" \/ \\",
    "numbers": [0, -5, 18446744073709551615, 1.0, 0.1, -0.0, 1e300, 2E-3],
    "empty": [], "nested-dup": {"k": 1, "k": 2}, "béta": true})");
  const auto id = analytics_user_id();
  ASSERT_TRUE(id.has_value()) << id.error().full_form();
  // Values stay equal though their spelling may change: 2E-3 becomes 0.002, "\/" loses its
  // backslash, and the surrogate pair becomes one UTF-8 character. The control character must stay
  // escaped, and 1.0 and -0.0 keep their fraction so that they read back as doubles.
  const std::string expected = R"({
  "Upper": "grüß 🌳 \u0001 \"q\" / \\",
  "analytics-user-id": ")" + *id +
                               R"(",
  "béta": true,
  "empty": [],
  "nested-dup": {
    "k": 2
  },
  "numbers": [
    0,
    -5,
    18446744073709551615,
    1.0,
    0.1,
    -0.0,
    1e+300,
    0.002
  ],
  "zeta": {
    "a": {},
    "b": [
      1,
      {},
      [],
      {
        "x": false,
        "y": null
      }
    ]
  }
})";
  EXPECT_EQ(read_file(config_path()), expected);
}

// An integer that does not fit 64 bits would come back from a rewrite as a rounded floating-point
// number: the file stays as it is and the new id serves this run only.
TEST_F(ConfigTest, NumberThatCannotBeKeptExactlyPreventsTheRewrite) {
  struct Case {
    const char* literal;
    bool rewritten;
  };
  // Integers fit from -2^63 to 2^64 - 1, so the table holds both limits and the first value beyond
  // each. A fraction or exponent makes the literal a double from the start, whatever its size.
  const Case cases[] = {
      {"123456789012345678901234567890", false},
      {"18446744073709551616", false},  // 2^64: exact as a double, but no longer an integer
      {"-9223372036854775809", false},
      {"-123456789012345678901234567890", false},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"1E+2", true},
      {"0.000e999999999999999999", true},
      {"-0.0", true},
      // Written with a fraction or an exponent: a double to every reader, written back as the
      // same double.
      {"0.10000000000000000001", true},
      {"1e-400", true},
      {"123456789012345678901234567890.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // The number sits in an array inside an object, so looking at top-level values alone would
    // miss it.
    const std::string content =
        std::string(R"({"launcher": {"setting": [)") + c.literal + R"(]}, "cmd-arguments": "-v"})";
    write_file(config_path(), content);
    log_recorder().clear();
    const auto id = analytics_user_id();
    ASSERT_TRUE(id.has_value()) << id.error().full_form();
    EXPECT_TRUE(is_uuid_v4(*id)) << *id;
    if (c.rewritten) {
      // Getting the same id again proves it was stored, since an unstored one would be generated
      // anew.
      EXPECT_EQ(analytics_user_id(), *id);
      EXPECT_TRUE(log_recorder().lines().empty());
      continue;
    }
    EXPECT_EQ(read_file(config_path()), content);
    // Compared before the next analytics_user_id call, which adds a warning of its own.
    EXPECT_EQ(log_recorder().lines(),
              (std::vector<LoggedLine>{
                  {log::Level::Warn, std::string(CONFIG_TARGET),
                   fmt::format("config.json holds the number {} that cannot be written back "
                               "exactly; the file is left as it is and the new user id {} is "
                               "used for this run only",
                               c.literal, *id)}}));
    // The next run gets an id of its own, and the other keys still read.
    const auto next = analytics_user_id();
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, *id);
    EXPECT_EQ(config_arguments(), std::vector<std::string>{"-v"});
  }
}

TEST_F(ConfigTest, FailedRewriteKeepsTheOldFileAndFallsBack) {
  const std::string old_content = "{\"launcher-setting\": [1, 2]}";
  write_file(config_path(), old_content);
  // Without write permission on the folder no temporary file can be created in it. The old file
  // itself stays writable, so a rewrite in place would succeed and fail this test.
  chmod(dir_.path().c_str(), 0555);
  oak::testing::run_without_permission_override(
      [&] { EXPECT_EQ(analytics_user_id_or_fallback(), "none"); });
  // Restored before the checks, and so that the folder's entries can be deleted again.
  chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(
      log_recorder().lines(),
      std::vector{config_error(
          "Cannot get user id from config, fallback is used: Permission denied (os error 13)")});
  EXPECT_EQ(read_file(config_path()), old_content);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
}

// A write that fails half-way (here: the file size limit) must not leave the half-written
// temporary file behind, nor touch the old file.
TEST_F(ConfigTest, WriteFailureRemovesTheTemporaryFile) {
  const std::string old_content = "{\"launcher-setting\": \"" + std::string(100, 'x') + "\"}";
  write_file(config_path(), old_content);
  struct sigaction ignore {
  }, old_action{};
  // Exceeding the size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with error 27 instead.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // The new text is well over 100 bytes, so it cannot fit in 16. Only the soft limit is lowered,
  // since an unprivileged process could not raise the hard one again.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto id = analytics_user_id();
  // Limit and signal action are restored before the first assertion, which may leave the test
  // early. The limit goes first, so that the default action is never active while the limit is
  // small.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().full_form(), "File too large (os error 27)");
  EXPECT_EQ(read_file(config_path()), old_content);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, RewriteKeepsPermissionBits) {
  ScopedUmask mask(022);
  // Neither mode is what umask 022 gives a new file (0644), and 0664 would lose its group write
  // bit to that mask. Both therefore have to be copied from the old file.
  for (mode_t mode : {0600, 0664}) {
    SCOPED_TRACE(mode);
    write_file(config_path(), "{}");
    chmod(config_path().c_str(), mode);
    ASSERT_TRUE(analytics_user_id().has_value());
    EXPECT_EQ(mode_of(config_path()), mode);
  }
}

TEST_F(ConfigTest, SymbolicLinkStaysAndItsTargetIsRewritten) {
  std::filesystem::create_directories(dir_ / "real");
  struct Case {
    const char* name;
    std::string link;         // config.json points here
    std::string second_link;  // when not empty, `link` is itself a link to this
    std::string file;         // the file finally named, relative to the data directory
    bool exists;
  };
  // A relative link counts from the folder that holds the link: "other.json" inside real/hop.json
  // means real/other.json, not a file beside config.json. The dangling link's folder exists, so
  // the rewrite can create the missing file there.
  const Case cases[] = {
      {"relative link", "real/settings.json", "", "real/settings.json", true},
      {"absolute link to a relative link", dir_ / "real/hop.json", "other.json", "real/other.json",
       true},
      {"dangling link", "real/missing.json", "", "real/missing.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_path());
    std::filesystem::create_symlink(c.link, config_path());
    if (!c.second_link.empty())
      std::filesystem::create_symlink(c.second_link, dir_ / "real/hop.json");
    if (c.exists) write_file(dir_ / c.file, R"({"kept": 1})");

    const auto id = analytics_user_id();
    ASSERT_TRUE(id.has_value()) << id.error().full_form();
    // Renaming over config.json itself would have replaced the link with a plain file.
    EXPECT_EQ(std::filesystem::read_symlink(config_path()), c.link);
    // "analytics-user-id" sorts before "kept", so the old key follows the id, and the comma is
    // needed only when there is one.
    const std::string kept = c.exists ? "\n  \"kept\": 1" : "";
    EXPECT_EQ(read_file(dir_ / c.file),
              "{\n  \"analytics-user-id\": \"" + *id + "\"" + (c.exists ? "," : "") + kept + "\n}");
    std::filesystem::remove(dir_ / c.file);
    std::filesystem::remove(dir_ / "real/hop.json");
  }
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"config.json", "real"}));
}

// The two links name each other. A file whose status cannot be obtained reads as an empty map, so
// the error surfaces only when the rewrite looks for the file to replace.
TEST_F(ConfigTest, LinkLoopFailsWithoutWriting) {
  std::filesystem::create_symlink("loop.json", config_path());
  std::filesystem::create_symlink("config.json", dir_ / "loop.json");
  const auto id = analytics_user_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().full_form(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"config.json", "loop.json"}));
}

}  // namespace
}  // namespace oak::core
