// End-to-end runs of the real oak_watchdog binary on an offline machine: a network namespace with
// only loopback, whose resolver names a DNS server on 127.0.0.1 that never answers, answers "no
// such name", or is not there at all, and an endpoint given by host name; or a proxy that accepts
// and never answers CONNECT. However the network fails, the crash is handed to the launcher
// within the delivery wait, and the event stays queued for a later run.
//
// Making the namespace needs root. The test that runs as root re-runs this binary under
// unshare(1) with OFFLINE_VARIABLE set, loopback up; only there do the OfflineCrash cases run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/e2e/watchdog_run.h"

namespace oak::testing {
namespace {

constexpr const char* OFFLINE_VARIABLE = "OAK_E2E_IN_OFFLINE_NAMESPACE";
// A name that only the DNS server could resolve: it is in no hosts file.
constexpr std::string_view OFFLINE_HOST = "tracking.oak-offline.test";
// The delivery wait, with room for building the report, the attachment and the relaunch on a
// loaded machine. A run that waits for a hanging name resolution takes twice the wait.
constexpr auto HANDOFF_BOUND = std::chrono::milliseconds(7000);

// A socket that the test owns and closes.
class Socket {
 public:
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  // Binds to 127.0.0.1:`port` (0: any free port) and returns the port bound.
  std::uint16_t bind_loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
};

// Answers every query on 127.0.0.1:53 with "no such name", on its own thread.
class NoSuchNameServer {
 public:
  NoSuchNameServer() : socket_(SOCK_DGRAM) {
    if (socket_.bind_loopback(53) != 53) throw std::runtime_error("cannot bind 127.0.0.1:53");
    thread_ = std::thread([this] { serve(); });
  }
  ~NoSuchNameServer() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{socket_.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t size = ::recvfrom(socket_.fd(), query, sizeof query, 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
      if (size < 12) continue;
      // The header and the question, answered: QR set, RD kept, RA set, RCODE 3, no records.
      std::size_t end = 12;
      while (end < std::size_t(size) && query[end] != 0) end += query[end] + 1;
      end += 5;
      if (end > std::size_t(size)) continue;
      query[2] = 0x80 | (query[2] & 0x01);
      query[3] = 0x83;
      for (int i = 6; i < 12; ++i) query[i] = 0;
      ::sendto(socket_.fd(), query, end, 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }

  Socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class OfflineCrash : public WatchdogRun {
 protected:
  void SetUp() override {
    WatchdogRun::SetUp();
    if (!std::getenv(OFFLINE_VARIABLE)) {
      GTEST_SKIP() << "runs only in the offline namespace that OfflineRun makes";
    }
    write_file(dir / "resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_EQ(::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
              0)
        << strerror(errno);
  }
  void TearDown() override { ::umount("/etc/resolv.conf"); }

  // One crash with the endpoint given by host name and `extra` in the environment; the time from
  // the client's death to the watchdog's end, which comes after the launcher's start.
  std::chrono::milliseconds crash_offline(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = run_env();
    env.insert(env.end(), extra.begin(), extra.end());
    auto client = start_client("exit:3");
    auto watchdog = start_watchdog(
        watch_arguments(client.pid(), OAK_STANDIN_CLIENT_PATH), {}, OAK_WATCHDOG_PATH,
        LocalEndpoint{fmt::format("https://{}:{}", OFFLINE_HOST, endpoint.port()),
                      authority.ca_file()},
        env);
    wait_for_watch(watchdog);
    client.write_stdin("go\n");
    client.wait();
    const auto died = std::chrono::steady_clock::now();
    EXPECT_EQ(watchdog.wait(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - died);
    std::printf("offline crash handed off %lld ms after the client's death\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, HANDOFF_BOUND);
    EXPECT_EQ(launcher_records_after_wait().size(), 1u);
    EXPECT_EQ(queued_rows(), 1) << "the event waits for a later run";
    EXPECT_EQ(endpoint.requests().size(), 0u);
    return took;
  }

  int queued_rows() const {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2((data + "/analytics_queue.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, "SELECT COUNT(*) FROM analytics_events",
          [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::atoi(values[0]);
            return 0;
          },
          &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
  }
};

TEST_F(OfflineCrash, ADnsServerThatNeverAnswers) {
  // Bound and never read: the queries wait in its buffer unanswered.
  Socket silent(SOCK_DGRAM);
  ASSERT_EQ(silent.bind_loopback(53), 53);
  crash_offline();
}

TEST_F(OfflineCrash, NoDnsServerListening) { crash_offline(); }

TEST_F(OfflineCrash, ADnsServerThatKnowsNoSuchName) {
  NoSuchNameServer server;
  crash_offline();
}

TEST_F(OfflineCrash, AProxyThatNeverAnswersConnect) {
  // Listening and never accepting: the kernel completes the connection and the CONNECT request
  // waits in the backlog for ever.
  Socket proxy(SOCK_STREAM);
  const std::uint16_t port = proxy.bind_loopback(0);
  ASSERT_NE(port, 0);
  ASSERT_EQ(::listen(proxy.fd(), 8), 0);
  crash_offline({fmt::format("https_proxy=http://127.0.0.1:{}", port)});
}

// Re-runs the cases above in a new network and mount namespace.
TEST(OfflineRun, EveryOfflineShapeHandsTheCrashOffWithinTheDeliveryWait) {
  if (std::getenv(OFFLINE_VARIABLE)) GTEST_SKIP() << "already inside the offline namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "making a network and mount namespace needs root";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  SpawnOptions options;
  options.set_env = {std::string(OFFLINE_VARIABLE) + "=1"};
  options.capture_output = true;
  // Loopback comes up before the test binary starts, which listens on it at once.
  auto run = Subprocess::start(
      {"/usr/bin/unshare", "--net", "--mount", "--", "/bin/sh", "-c",
       "ip link set lo up && exec \"$0\" \"$@\"", self, "--gtest_filter=OfflineCrash.*"},
      options);
  const int status = run.wait();
  std::printf("%s", run.stdout_text().c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << run.stdout_text() << run.stderr_text();
  EXPECT_NE(run.stdout_text().find("[  PASSED  ] 4 tests"), std::string::npos);
}

}  // namespace
}  // namespace oak::testing
