// The road of a crash in time: from the stand-in client's death to the stand-in launcher's start,
// through the crash event report, with a healthy local HTTPS endpoint and with the endpoint down
// (nothing listening on its port). Several runs each, in throwaway HOME and data directories.
// The goal: under 150 ms with the endpoint up (the 50 ms drain step included) and the 5 s
// delivery wait, not more, with it down.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_endpoint.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/watchdog_start.h"

namespace {

using Clock = std::chrono::steady_clock;
using oak::testing::SpawnOptions;
using oak::testing::Subprocess;

// One crash: milliseconds from the client's death to the launcher's first record.
double crash_to_launcher(const std::string& endpoint_url, const std::string& ca_file) {
  oak::testing::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  const std::string record = dir / "launcher.record";

  SpawnOptions client_options;
  client_options.pipe_stdin = true;
  auto client =
      Subprocess::start({OAK_STANDIN_CLIENT_PATH, "--wait-stdin", "exit:3"}, client_options);
  SpawnOptions options;
  options.capture_output = true;
  auto watchdog = oak::testing::start_watchdog(
      {.program = OAK_WATCHDOG_PATH,
       .arguments = {"--pid", std::to_string(client.pid()), "--wanderly-exe",
                     OAK_STANDIN_CLIENT_PATH, "--session-id", "bench", "--wanderly-version",
                     "0.9.1", "--launcher-exe", OAK_STANDIN_LAUNCHER_PATH},
       .analytics = oak::testing::LocalEndpoint{endpoint_url, ca_file},
       .set_env = {"HOME=" + (dir / "home"), "OAK_LAUNCHER_DATA_DIR=" + (dir / "data"),
                   "OAK_STANDIN_RECORD=" + record}},
      options);
  while (watchdog.stdout_so_far().find("Watching Wanderly pid") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  client.write_stdin("go\n");
  client.wait();
  const auto died = Clock::now();
  while (!std::filesystem::exists(record)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto launched = Clock::now();
  watchdog.wait();
  return std::chrono::duration<double, std::milli>(launched - died).count();
}

void report(const char* name, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  fmt::print("{:<14} runs {:>2}  min {:>8.1f} ms  median {:>8.1f} ms  max {:>8.1f} ms\n", name,
             times.size(), times.front(), times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  oak::testing::TempDir dir;
  oak::testing::TestCertificateAuthority authority(dir / "ca");

  std::vector<double> up;
  {
    oak::testing::HttpsEndpoint endpoint(authority);
    for (int i = 0; i < runs; ++i)
      up.push_back(crash_to_launcher(endpoint.url(), authority.ca_file()));
  }
  std::string down_url;
  {
    oak::testing::HttpsEndpoint closed(authority);
    down_url = closed.url();
  }
  std::vector<double> down;
  for (int i = 0; i < std::max(1, runs / 5); ++i) {
    down.push_back(crash_to_launcher(down_url, authority.ca_file()));
  }
  fmt::print("death of the client to start of the launcher\n");
  report("endpoint up", up);
  report("endpoint down", down);
}
