// The claim is a listening unix socket bound to a name in the abstract namespace.
//
// Why a socket name and not a lock file: an abstract name has no file behind it, so there is
// nothing to leave in the launcher's folders, nothing that a link or a file made in advance can
// redirect, and nothing to clean up: the kernel drops the name when its last descriptor closes,
// which an ending process does whatever ends it. A lock file in a folder of our own under
// $XDG_RUNTIME_DIR would be safe from links too, but it stays behind after every crash, needs a
// folder that root and service runs often lack, and leaves the unlocked-file-unlinked race of
// lock files to handle.
//
// What it costs: the abstract namespace belongs to the network namespace, not to the user, and
// any local process may bind any free name. A process of another user could bind the name of a
// crash first (the boot id, pid and start time are all readable in /proc) and so pose as the
// watchdog that handles it. So a name that is taken counts as a claim only when its holder runs
// as this user or as root, as the kernel tells through the holder's credentials (SO_PEERCRED);
// anyone else's name proves nothing, and the crash is handled here as well. Two watchdogs in
// different network namespaces (a sandboxed one) do not see each other's claims and both hand
// the crash off, which is what happened before any claim existed.
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "platform/process_claim.h"

namespace oak::platform {
namespace {

// A watchdog that bound the name listens a moment later. One that finds the name taken in
// between retries the connection this many times, a millisecond apart, before it gives up
// checking and handles the crash itself.
constexpr int HOLDER_LISTEN_ATTEMPTS = 50;
constexpr auto HOLDER_LISTEN_PAUSE = std::chrono::milliseconds(1);

UniqueFd new_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

}  // namespace

std::optional<std::string> boot_id() {
  auto text = read_file_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

std::string process_claim_name(std::string_view boot, std::uint32_t pid,
                               std::optional<std::chrono::nanoseconds> started) {
  return fmt::format("oak_watchdog/crash/{}/{}/{}", boot, pid,
                     started ? std::to_string(started->count()) : std::string("unknown"));
}

std::expected<ProcessClaim, int> claim_process(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte and is as long as the address length says.
  if (name.size() + 1 > sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);

  for (int attempt = 1;; ++attempt) {
    UniqueFd claim = new_socket();
    if (!claim.valid()) return std::unexpected(errno);
    if (::bind(claim.get(), generic, length) == 0) {
      // Listening lets others ask who holds the name; the name is ours whether or not it works.
      (void)::listen(claim.get(), SOMAXCONN);
      return ProcessClaim{ProcessClaim::State::Ours, std::move(claim)};
    }
    if (errno != EADDRINUSE) return std::unexpected(errno);

    UniqueFd probe = new_socket();
    if (!probe.valid()) return std::unexpected(errno);
    if (::connect(probe.get(), generic, length) == 0) {
      ucred holder{};
      socklen_t size = sizeof holder;
      if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0) {
        return std::unexpected(errno);
      }
      const bool trusted = holder.uid == ::geteuid() || holder.uid == 0;
      return ProcessClaim{
          trusted ? ProcessClaim::State::HeldByAnother : ProcessClaim::State::HeldByStranger,
          {},
          holder.uid,
          holder.pid};
    }
    // Bound but not listening yet, gone meanwhile, or never listening (a name taken by something
    // else): try again, a bounded number of times. A full backlog (EAGAIN) means a crowd of
    // connections that no watchdog makes.
    if (errno != ECONNREFUSED || attempt == HOLDER_LISTEN_ATTEMPTS) {
      return std::unexpected(errno);
    }
    std::this_thread::sleep_for(HOLDER_LISTEN_PAUSE);
  }
}

}  // namespace oak::platform
