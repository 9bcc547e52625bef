// The installed watchdog: a bundle installed into a prefix and moved elsewhere, and the Debian
// package installed with dpkg, each handling a real crash end to end from where it now lives,
// with every project object mapped from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include "tests/e2e/watchdog_run.h"

namespace oak::testing {
namespace {

// AddressSanitizer's records of global variables name each source file by the path the compiler
// was given, whatever the prefix maps say. A sanitizer build is never shipped, so its bundle is
// not held to the rule that no installed file names the build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

namespace fs = std::filesystem;

constexpr std::string_view PACKAGE = "oak-watchdog";
const std::set<std::string> BUNDLE_FILES = {"bin/oak_watchdog",
                                            "libexec/oak_watchdog/oak_crash_event_report",
                                            "libexec/oak_watchdog/oak_crash_frames"};

struct CommandResult {
  int status;
  std::string out;
  std::string err;
};

// Runs argv; a program without a slash is looked up on PATH.
CommandResult run(std::vector<std::string> argv) {
  if (argv[0].find('/') == std::string::npos) argv.insert(argv.begin(), "/usr/bin/env");
  SpawnOptions options;
  options.capture_output = true;
  auto process = Subprocess::start(std::move(argv), options);
  const int status = process.wait();
  return {status, process.stdout_text(), process.stderr_text()};
}

bool on_path(const std::string& program) {
  return run({"/bin/sh", "-c", "command -v \"$0\" >/dev/null", program}).status == 0;
}

// Regular files under `root`, as paths relative to it.
std::set<std::string> files_under(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

class InstalledWatchdog : public WatchdogRun {
 protected:
  // One crash under the watchdog at `program`. While the endpoint holds the crash event, the
  // report program runs as the watchdog's child: what both map is read then. Returns the files
  // of the project (the programs) and of the network and database libraries that each maps.
  std::set<std::string> crash_and_map(const std::string& program) {
    std::atomic<pid_t> watchdog_pid{-1};
    std::mutex mutex;
    std::set<std::string> mapped;
    endpoint.set_handler([&](const HttpRequest&) {
      const pid_t watchdog = watchdog_pid.load();
      std::lock_guard lock(mutex);
      const auto read_maps = [&](pid_t pid, const std::string& who) {
        std::ifstream maps(fmt::format("/proc/{}/maps", pid));
        for (std::string line; std::getline(maps, line);) {
          const auto slash = line.find('/');
          if (slash == std::string::npos) continue;
          const std::string file = line.substr(slash);
          const std::string name = fs::path(file).filename();
          if (name.starts_with("oak_") || name.starts_with("libcurl") ||
              name.starts_with("libssl") || name.starts_with("libsqlite")) {
            mapped.insert(who + " " + (name.starts_with("oak_") ? file : name.substr(0, 6)));
          }
        }
      };
      read_maps(watchdog, "watchdog");
      std::istringstream children(
          read_file(fmt::format("/proc/{}/task/{}/children", watchdog, watchdog)));
      for (pid_t child; children >> child;) read_maps(child, "report");
      return HttpResponse{};
    });
    auto client = start_client("signal:SIGSEGV");
    auto watchdog =
        start_watchdog(watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {}, program);
    watchdog_pid = watchdog.pid();
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);
    EXPECT_EQ(endpoint.requests().size(), 1u) << read_file(log_path());
    EXPECT_TRUE(fs::exists(fmt::format("{}/crash-reports/{}.json", data, SESSION)));
    EXPECT_EQ(launcher_records_after_wait().size(), 1u);
    std::lock_guard lock(mutex);
    return mapped;
  }

  // The watchdog mapped its own program from `root` and none of the network and database
  // libraries; the report program that ran came from `root` too and brought them.
  void expect_mapped_from(const std::set<std::string>& mapped, const std::string& root) {
    const std::set<std::string> expected = {
        "watchdog " + root + "/bin/oak_watchdog",
        "report " + root + "/libexec/oak_watchdog/oak_crash_event_report",
        "report libcur",
        "report libssl",
        "report libsql",
    };
    EXPECT_EQ(mapped, expected);
  }

  // No installed file names the source or build folder.
  void expect_no_build_paths(const std::string& root) {
    if (SANITIZED) return;
    for (const auto& file : files_under(root)) {
      std::ifstream in(root + "/" + file, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      for (const std::string folder : {OAK_SOURCE_DIR, OAK_BINARY_DIR}) {
        EXPECT_EQ(bytes.find(folder), std::string::npos) << file << " names " << folder;
      }
    }
  }
};

TEST_F(InstalledWatchdog, AMovedBundleRunsFromWhereItIs) {
  const std::string installed = dir / "installed";
  const auto install = run({CMAKE_COMMAND, "--install", OAK_BINARY_DIR, "--prefix", installed});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_EQ(files_under(installed), BUNDLE_FILES);
  expect_no_build_paths(installed);

  // Moved while the build folder and the first install place still could supply libraries.
  const std::string moved = dir / "elsewhere/oak";
  fs::create_directories(dir / "elsewhere");
  fs::rename(installed, moved);
  const auto mapped = crash_and_map(moved + "/bin/oak_watchdog");
  expect_mapped_from(mapped, moved);
}

TEST_F(InstalledWatchdog, TheDebianPackageInstallsRunsAndRemovesCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  for (const std::string tool : {"dpkg", "dpkg-deb", "dpkg-query"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (run({"dpkg-query", "-W", "-f=${Status}", std::string(PACKAGE)}).out.find(" installed") !=
      std::string::npos) {
    GTEST_SKIP() << PACKAGE << " is installed on this machine; not replacing it";
  }

  const std::string out = dir / "package";
  const auto packed = run({CPACK_COMMAND, "-G", "DEB", "--config",
                           std::string(OAK_BINARY_DIR) + "/CPackConfig.cmake", "-B", out});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << packed.out;

  const auto fields = run({"dpkg-deb", "-f", deb, "Package", "Version", "Depends", "Description"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: oak-watchdog\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: 1.24.4\n"), std::string::npos) << fields.out;
  for (const std::string dependency :
       {"libc6", "libstdc++6", "libfmt9", "libcurl4", "libsqlite3-0"}) {
    EXPECT_NE(fields.out.find(dependency), std::string::npos)
        << "Depends lacks " << dependency << ":\n"
        << fields.out;
  }
  EXPECT_NE(fields.out.find("Description: crash watchdog"), std::string::npos) << fields.out;

  const auto listing = run({"dpkg-deb", "-c", deb});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> packaged;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string path = line.substr(line.rfind(' ') + 1);
    if (!path.ends_with("/")) packaged.insert(path);
  }
  std::set<std::string> expected;
  for (const auto& file : BUNDLE_FILES) expected.insert("./usr/" + file);
  EXPECT_EQ(packaged, expected);

  const auto installed = run({"dpkg", "-i", deb});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  {
    // Removed whatever happens below.
    struct Remove {
      ~Remove() { run({"dpkg", "-r", std::string(PACKAGE)}); }
    } remove_at_end;
    expect_no_build_paths("/usr/libexec/oak_watchdog");
    const auto mapped = crash_and_map("/usr/bin/oak_watchdog");
    expect_mapped_from(mapped, "/usr");
    const auto removed = run({"dpkg", "-r", std::string(PACKAGE)});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  }
  EXPECT_FALSE(fs::exists("/usr/bin/oak_watchdog"));
  EXPECT_FALSE(fs::exists("/usr/libexec/oak_watchdog"));
  // Not even dpkg's record of the package is left (no "config-files" state).
  const auto state = run({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", std::string(PACKAGE)});
  EXPECT_TRUE(state.status != 0 || state.out.starts_with("un")) << state.out;
  for (const auto& entry : fs::directory_iterator("/var/lib/dpkg/info")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(std::string(PACKAGE) + "."))
        << entry.path();
  }
}

}  // namespace
}  // namespace oak::testing
