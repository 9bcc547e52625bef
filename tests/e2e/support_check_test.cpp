// `oak_watchdog --check` on a set-up like a player's: the real binary and its report program, a
// local HTTPS endpoint with its own certificate authority, a real queue file.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "tests/e2e/watchdog_run.h"

namespace oak::testing {
namespace {

class SupportCheck : public WatchdogRun {
 protected:
  std::string database() const { return data + "/analytics_queue.db"; }
  // Connections that hold the queue file for one case.
  std::vector<sqlite3*> holders;

  // Every file under the run's folder with its size and modification time.
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files() const {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      const auto size = entry.is_regular_file() ? entry.file_size() : 0;
      found[entry.path().string()] = {size, entry.last_write_time()};
    }
    return found;
  }

  struct Checked {
    int status;
    std::string output;
  };
  Checked check() const {
    Subprocess run = start_watchdog({"--check"});
    const int status = run.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, run.stdout_so_far()};
  }
};

TEST_F(SupportCheck, FindsWhatAReportNeedsAndChangesNothing) {
  std::filesystem::create_directories(data);
  write_file(data + "/config.json", R"({"crash-report-dialog-disabled": true})");
  // A queue with one row waiting, as a run that could not deliver leaves it.
  sqlite3* queue = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &queue), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(queue,
                         "CREATE TABLE analytics_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "timestamp DATETIME NOT NULL DEFAULT (DATETIME('now', '-2 hours')), "
                         "message TEXT NOT NULL); INSERT INTO analytics_events (message) VALUES "
                         "('{}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(queue);
  const auto before = files();

  const Checked checked = check();
  EXPECT_EQ(checked.status, 0) << checked.output;
  for (const std::string_view line :
       {"report program: ", "data directory: ",
        "config.json: valid; \"crash-report-dialog-disabled\" is true",
        "log: ", "queue: ", "endpoint: ", "endpoint name resolution: ", "endpoint TCP: ",
        "endpoint TLS: handshake done and certificate verified"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(checked.output.find(line), std::string::npos) << checked.output;
  }
  EXPECT_NE(checked.output.find("1 waiting, the oldest 2 h old"), std::string::npos)
      << checked.output;
  EXPECT_EQ(checked.output.find("\nfail "), std::string::npos) << checked.output;
  EXPECT_EQ(files(), before) << "the check changed a file";
  EXPECT_TRUE(endpoint.requests().empty()) << "the check sent a request";
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

// This host's core_pattern is the kernel's default file pattern, core; it is never changed here,
// since it belongs to the whole machine. The check inherits this test's core limit.
TEST_F(SupportCheck, SaysWhereCoresGoAfterTheOomCounter) {
  const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  if (pattern != "core\n") GTEST_SKIP() << "core_pattern is " << pattern;
  const bool uses_pid = read_file("/proc/sys/kernel/core_uses_pid") != "0\n";
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  const bool none_written = limit.rlim_cur < static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));

  const Checked checked = check();
  const std::string line = fmt::format(
      "\n{} cores: the file pattern core: a file {} in the game's working directory "
      "(core_uses_pid {}); this process's core limit (RLIMIT_CORE) is ",
      none_written ? "warn" : "ok  ", uses_pid ? "core.<pid>" : "core", uses_pid ? 1 : 0);
  const std::size_t cores = checked.output.find(line);
  ASSERT_NE(cores, std::string::npos) << checked.output;
  const std::size_t counter = checked.output.find("OOM-kill counter: ");
  ASSERT_NE(counter, std::string::npos) << checked.output;
  EXPECT_EQ(checked.output.find('\n', counter), cores) << "not the line after the OOM-kill counter";
  if (none_written) {
    EXPECT_NE(checked.output.find("the launcher raises it", cores), std::string::npos)
        << checked.output;
  }
}

TEST_F(SupportCheck, NamesWhatFails) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int status;
    std::string line;
  } const cases[] = {
      {"queue held by the launcher",
       [&] {
         std::filesystem::create_directories(data);
         // Held until the case has been checked.
         holders.push_back(hold_queue_file(database()));
       },
       0, "warn queue: " + database() + " is held by another process"},
      {"log folder is a file",
       [&] {
         std::filesystem::create_directories(home + "/Library/Logs");
         write_file(home + "/Library/Logs/OakhollowLauncherLight", "");
       },
       1, "fail log: "},
      // Last: the endpoint stays down.
      {"endpoint down", [&] { endpoint.stop(); }, 1,
       "fail endpoint TCP: no connection to " + endpoint.url()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const Checked checked = check();
    EXPECT_EQ(checked.status, row.status) << checked.output;
    EXPECT_NE(checked.output.find(row.line), std::string::npos) << checked.output;
    for (sqlite3* holder : holders) sqlite3_close(holder);
    holders.clear();
  }
}

// A listener that the kernel completes TCP connections for and that never reads or answers: an
// endpoint that never starts TLS, or a proxy that never answers CONNECT.
class SilentListener {
 public:
  SilentListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen: " << strerror(errno);
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(socket_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// A stage that stalls after the TCP connection is named as that stage, never as TCP, and the
// check still ends.
TEST_F(SupportCheck, NamesTheStageThatStalled) {
  SilentListener silent;
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> env;
    std::string failed;
  } const cases[] = {
      {"an endpoint that never starts TLS",
       "https://" + silent.address(),
       {},
       "fail endpoint TLS: no verified handshake with https://" + silent.address()},
      {"a proxy that never answers CONNECT",
       endpoint.url(),
       {"https_proxy=http://" + silent.address()},
       "fail endpoint proxy CONNECT: the proxy http://" + silent.address() +
           " opened no tunnel to " + endpoint.url()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env = run_env();
    env.insert(env.end(), row.env.begin(), row.env.end());
    Subprocess run = start_watchdog({"--check"}, {}, OAK_WATCHDOG_PATH,
                                    LocalEndpoint{row.url, authority.ca_file()}, env);
    const int status = run.wait();
    const std::string output = run.stdout_so_far();
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << output;
    EXPECT_NE(output.find("endpoint TCP: connected to 127.0.0.1\n"), std::string::npos) << output;
    EXPECT_NE(output.find(row.failed), std::string::npos) << output;
    EXPECT_EQ(output.find("fail endpoint TCP"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace oak::testing
