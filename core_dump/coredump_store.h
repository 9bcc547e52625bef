// Where systemd-coredump keeps a core: the kernel pipes the core to it, and it stores the core,
// compressed, under /var/lib/systemd/coredump with a name that carries the crashed process's uid,
// the boot id and the pid. This module recognises that handler, reads its storage setting,
// waits a bounded time for the game's core to land there, and unpacks it for the unwinder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace oak::core_dump {

// The folder systemd-coredump stores to (its StateDirectory).
inline constexpr std::string_view COREDUMP_STORE_DIRECTORY = "/var/lib/systemd/coredump";

// What the program of a pipe pattern ("|/lib/systemd/systemd-coredump %P ...") is, judged by its
// file name.
enum class PipeHandler { SystemdCoredump, Apport, Other };
PipeHandler pipe_handler(std::string_view program);

// The Storage= setting of coredump.conf: "external" keeps files in the store, "journal" only
// in the journal, "none" nowhere.
enum class CoredumpStorage { External, Journal, None };
std::string_view storage_text(CoredumpStorage storage);

// The setting after reading `texts`, the configuration files in the order systemd applies them
// (later ones win); "external" when none sets it. Only the [Coredump] section counts.
CoredumpStorage parse_coredump_storage(const std::vector<std::string>& texts);

// Reads /etc/systemd/coredump.conf and the drop-ins of the coredump.conf.d folders under /etc,
// /run, /usr/local/lib and /usr/lib (regular files only, no link followed, at most 64 KiB each)
// and returns the storage setting.
CoredumpStorage read_coredump_storage();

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
