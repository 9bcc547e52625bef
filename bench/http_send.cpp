// The cost of one send of a 10 KB batch to a local HTTPS endpoint: sends per second and the CPU
// time of the sending thread per send, over the client's pooled connection, next to the same
// sends with a new client (so a new TCP connection and a full TLS handshake) for each.
// Runs by hand and prints figures; there is nothing to pass or fail.
//
//   oak_bench_http_send [sends]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/runtime.h"
#include "tests/support/https_endpoint.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tracking/http.h"
#include "tracking/message.h"

namespace {

using namespace oak::tracking;
using oak::runtime::Runtime;
using Clock = std::chrono::steady_clock;

// A batch of crash-like records whose JSON text is about `size` bytes.
Batch sample_batch(std::size_t size) {
  Batch batch;
  batch.context = Json{{"direct", true}};
  for (int index = 0; write_message(batch).value().size() < size; ++index) {
    Track track;
    track.user = UserId{"5f0c3a9e-2b8d-4c61-9d7e-0a1b2c3d4e5f"};
    track.event = "WANDERLY_UNEXPECTED_EXIT";
    track.properties = {{"session_id", fmt::format("session-{}", index)},
                        {"wanderly_version", "2.14.0"},
                        {"exit_code", "signal SIGSEGV (core dumped)"},
                        {"dialog_suppressed", false},
                        {"launcherVersion", "1.24.4"},
                        {"appId", "oak-launcher-light"}};
    batch.batch.push_back(std::move(track));
  }
  return batch;
}

// CPU time (user and system) of the calling thread only: the endpoint runs on its own thread in
// this process and must not count.
std::chrono::microseconds thread_cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

struct Figures {
  double sends_per_second;
  double cpu_microseconds_per_send;
};

// Makes `sends` sends, each through `client_for(i)`; every one must succeed.
template <class ClientFor>
Figures measure(Runtime& runtime, int sends, const Message& message, ClientFor&& client_for) {
  const auto cpu_start = thread_cpu_time();
  const auto start = Clock::now();
  for (int i = 0; i < sends; ++i) {
    HttpClient& client = client_for(i);
    auto sent = runtime.block_on(client.send("0123456789abcdef0123456789abcdef", message));
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", std::string(text(sent.error())).c_str());
      std::exit(1);
    }
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  const auto cpu = thread_cpu_time() - cpu_start;
  return Figures{sends / elapsed.count(), double(cpu.count()) / sends};
}

HttpClient make_client(const std::string& url) {
  auto client = HttpClient::create(url);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().full_form().c_str());
    std::exit(1);
  }
  return std::move(*client);
}

}  // namespace

int main(int argc, char** argv) {
  const int sends = argc > 1 ? std::atoi(argv[1]) : 300;
  oak::testing::TempDir dir;
  oak::testing::TestCertificateAuthority authority(dir / "ca");
  oak::testing::ScopedEnv trust("SSL_CERT_FILE", authority.ca_file());
  oak::testing::ScopedEnv no_proxy("https_proxy", std::nullopt);
  oak::testing::ScopedEnv no_proxy_upper("HTTPS_PROXY", std::nullopt);
  oak::testing::HttpsEndpoint endpoint(authority);
  auto runtime = Runtime::create();
  if (!runtime) return 1;

  const Message message = sample_batch(10 * 1024);
  const std::size_t body_size = write_message(message).value().size();

  HttpClient pooled = make_client(endpoint.url());
  measure(*runtime, 10, message, [&](int) -> HttpClient& { return pooled; });  // warm-up
  const Figures reused =
      measure(*runtime, sends, message, [&](int) -> HttpClient& { return pooled; });

  std::optional<HttpClient> fresh;
  const Figures unpooled = measure(*runtime, sends, message, [&](int) -> HttpClient& {
    fresh.reset();
    fresh.emplace(make_client(endpoint.url()));
    return *fresh;
  });
  fresh.reset();

  fmt::print("HTTPS send of a {}-byte batch to {}, {} sends each\n", body_size, endpoint.url(),
             sends);
  fmt::print("  pooled connection:   {:8.0f} sends/s  {:7.1f} us CPU per send\n",
             reused.sends_per_second, reused.cpu_microseconds_per_send);
  fmt::print("  new connection each: {:8.0f} sends/s  {:7.1f} us CPU per send\n",
             unpooled.sends_per_second, unpooled.cpu_microseconds_per_send);
  fmt::print("  reuse gains {:.1f}x in sends/s and {:.1f}x in CPU per send\n",
             reused.sends_per_second / unpooled.sends_per_second,
             unpooled.cpu_microseconds_per_send / reused.cpu_microseconds_per_send);
  fmt::print("  connections accepted by the endpoint: {}\n", endpoint.connections_accepted());
  return 0;
}
