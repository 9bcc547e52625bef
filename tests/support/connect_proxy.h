// A local HTTP proxy for tests that speaks only CONNECT, the tunnel a client opens for https://
// targets through an HTTP proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oak::testing {

// Listens on 127.0.0.1 with an ephemeral port, on its own thread, from construction until
// stop() or destruction. For "CONNECT host:port HTTP/1.1" it connects to the target, answers
// "HTTP/1.1 200 Connection established" and relays bytes both ways until either side closes.
// Only loopback targets (127.0.0.0/8, ::1, "localhost") are served, so the proxy never reaches
// beyond the machine: another target is answered 403, an unreachable one 502. Any other method
// is answered 405. All members may be called from any thread.
class ConnectProxy {
 public:
  // Throws when it cannot listen.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::uint16_t port() const;

  // CONNECT requests received so far (served or not), and their targets as sent, in order.
  std::size_t connect_count() const;
  std::vector<std::string> connect_targets() const;

  // Closes the listener and every tunnel and waits for the proxy thread to end. Later calls do
  // nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oak::testing
