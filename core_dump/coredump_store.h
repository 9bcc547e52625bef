// Where systemd-coredump keeps a core: the kernel pipes the core to it, and it stores the core,
// compressed, under /var/lib/systemd/coredump with a name that carries the crashed process's uid,
// the boot id and the pid. This module waits a bounded time for the game's core to land there
// and unpacks it for the unwinder; core_destination.h recognises the handler and reads its
// storage setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "crash/core_destination.h"

namespace oak::core_dump {

using crash::COREDUMP_STORE_DIRECTORY;
using crash::CoredumpStorage;
using crash::pipe_handler;
using crash::PipeHandler;
using crash::read_coredump_storage;
using crash::storage_text;

// How a stored core is compressed, from its file name's last part.
enum class Compression { None, Zstd, Xz, Lz4 };

// When `name` is the final name of the core of `pid` (uid `uid`, boot id `boot_id` as 32 hex
// digits without dashes): core.<comm>.<uid>.<boot id>.<pid>.<microseconds>[.zst|.xz|.lz4],
// returns its compression. Names being written (".#core...") and other processes' cores are
// not matched.
std::optional<Compression> match_stored_core(std::string_view name, std::uint32_t uid,
                                             std::string_view boot_id, std::uint32_t pid);

// A stored core of the game, opened without following a link.
struct StoredCore {
  std::string path;
  Compression compression = Compression::None;
  UniqueFd file;
};

// Waits until `deadline` (monotonic) for the core of `pid` to appear under its final name in
// `directory`: it looks once, then sleeps on inotify (no polling) for names created or moved in.
// The file must be a regular file. Fails with "no core of pid N appeared in {} in time", or
// with the call that failed ("open {}: Permission denied (os error 13)" when an ACL does not let
// this user read it).
Result<StoredCore> wait_for_stored_core(const std::string& directory, std::uint32_t uid,
                                        std::string_view boot_id, std::uint32_t pid,
                                        std::chrono::steady_clock::time_point deadline);

// Unpacks `core` into a new anonymous memory file, at most `limit` bytes and until `deadline`,
// and returns it positioned at 0. An uncompressed core is returned as it is.
Result<UniqueFd> unpack_core(StoredCore core, std::uint64_t limit,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace oak::core_dump
