// Where the Wanderly crashed, as the real watchdog reports it: a client built with symbols that
// dies of a real SIGSEGV in render_frame, called from its worker thread, leaves a real core where
// this machine's core_pattern puts it, and the attachment names the core and the crashing
// thread's frames while the event carries their short texts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "tests/e2e/watchdog_run.h"
#include "tests/support/launcher_record.h"

namespace oak::testing {
namespace {

using nlohmann::json;

// The tests need the kernel to write the core as a file named core in the client's working
// directory, which is this machine's setting unless someone changed it; it is never changed here.
std::optional<std::string> why_cores_cannot_be_found_here() {
  auto pattern = read_file_at(AT_FDCWD, "/proc/sys/kernel/core_pattern");
  if (!pattern) return "/proc/sys/kernel/core_pattern cannot be read";
  if (pattern->ends_with('\n')) pattern->pop_back();
  if (*pattern != "core") {
    return fmt::format("this machine's core_pattern is \"{}\", not the file pattern core",
                       *pattern);
  }
  return std::nullopt;
}

class CrashFramesRun : public WatchdogRun {
 protected:
  std::string game = dir / "game";

  void SetUp() override {
    WatchdogRun::SetUp();
    if (const auto why = why_cores_cannot_be_found_here()) GTEST_SKIP() << *why;
    std::filesystem::create_directories(game);
  }

  Subprocess start_crashing_client(const std::vector<std::string>& client_options) const {
    std::vector<std::string> argv = {OAK_CRASHING_CLIENT_PATH, "--wait-stdin"};
    argv.insert(argv.end(), client_options.begin(), client_options.end());
    SpawnOptions options;
    options.working_directory = game;
    options.pipe_stdin = true;
    return Subprocess::start(argv, options);
  }
};

TEST_F(CrashFramesRun, TheCoreAndTheCrashingThreadsFramesAreReported) {
  struct Case {
    const char* name;
    std::vector<std::string> client_options;
    bool core;
  } const cases[] = {
      {"a core allowed", {"--core-limit", "unlimited"}, true},
      {"a core limit of 0", {"--core-limit", "0"}, false},
      // A core of several hundred MiB: it is written before the end is seen, and the unwinding
      // reads only what it needs of it.
      {"a large client", {"--core-limit", "unlimited", "--allocate-mib", "300"}, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(game);
    std::filesystem::create_directories(game);
    std::filesystem::remove(log_path());
    std::filesystem::remove(record);
    const std::size_t requests_before = endpoint.requests().size();
    auto client = start_crashing_client(row.client_options);
    auto watchdog = start_watchdog(watch_arguments(client.pid(), OAK_CRASHING_CLIENT_PATH));
    EXPECT_EQ(end_client_under_watch(client, watchdog), 0);

    const json attachment =
        json::parse(read_file(fmt::format("{}/crash-reports/{}.json", data, SESSION)));
    ASSERT_EQ(endpoint.requests().size(), requests_before + 1) << read_file(log_path());
    const json event = json::parse(endpoint.requests().back().body)["batch"][0]["properties"];
    const std::string log = read_file(log_path());
    // The launcher comes back with its crash form in every case.
    const auto launches = launcher_records_after_wait();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_EQ(launches[0].argv.size(), 3u);
    EXPECT_EQ(launches[0].argv[1], "--crash-report-with-attachment");

    if (!row.core) {
      EXPECT_TRUE(attachment["core_dump"].is_null()) << attachment;
      EXPECT_FALSE(attachment.contains("crash_frames")) << attachment;
      EXPECT_FALSE(event.contains("crash_frames")) << event;
      EXPECT_NE(log.find(fmt::format("INFO oak_watchdog] No core dump of Wanderly pid {}: ",
                                     client.pid())),
                std::string::npos)
          << log;
      continue;
    }
    const std::string core = (std::filesystem::canonical(game) / "core").string();
    EXPECT_EQ(attachment["core_dump"], core) << attachment << "\n" << log;
    const json& frames = attachment["crash_frames"];
    ASSERT_GE(frames.size(), 2u) << attachment;
    EXPECT_EQ(frames[0]["function"], "render_frame");
    EXPECT_EQ(frames[0]["module"], "oak_crashing_client");
    EXPECT_TRUE(frames[0]["build_id"].is_string());
    EXPECT_EQ(frames[1]["function"], "worker");
    // The event carries short texts with the module's file name, never a folder.
    ASSERT_TRUE(event.contains("crash_frames")) << event;
    ASSERT_GE(event["crash_frames"].size(), 2u);
    EXPECT_LE(event["crash_frames"].size(), 8u);
    EXPECT_EQ(event["crash_frames"][0],
              fmt::format("render_frame (oak_crashing_client+{:#x})",
                          frames[0]["module_offset"].get<std::uint64_t>()));
    for (const json& text : event["crash_frames"]) {
      EXPECT_EQ(text.get<std::string>().find('/'), std::string::npos) << text;
    }
    EXPECT_NE(log.find(fmt::format("INFO oak_watchdog] Core dump of Wanderly pid {}: {}; it "
                                   "crashed in render_frame (oak_crashing_client+",
                                   client.pid(), core)),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace oak::testing
