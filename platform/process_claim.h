// A claim on the end of one process, so that of several watchdogs that see the same end only one
// hands it off. The claim is a name that the kernel holds for the claiming process and drops
// when that process ends in any way, kill -9 included; it leaves nothing on the disk and cannot
// be prepared in advance by a link or a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace oak::platform {

// This boot's id (/proc/sys/kernel/random/boot_id), e.g.
// "1b4e28ba-2fa1-11d2-883f-0016d3cca427"; absent when it cannot be read.
std::optional<std::string> boot_id();

// The claim's name for the process `pid` that started at `started` (boot-time clock, see
// process_start_time) in the boot `boot`: the pid alone is reused, the three together name one
// process of one boot. An unknown start time is written "unknown".
std::string process_claim_name(std::string_view boot, std::uint32_t pid,
                               std::optional<std::chrono::nanoseconds> started);

struct ProcessClaim {
  enum class State {
    // Held by this process until it ends (or `holder` is closed).
    Ours,
    // Held by another process of this user (or of root), which hands the end off.
    HeldByAnother,
    // Held by a process of another user, who could take any name first: it proves nothing.
    HeldByStranger,
  };
  State state = State::Ours;
  UniqueFd holder;       // the claim itself, while State::Ours
  uid_t holder_uid = 0;  // HeldByAnother and HeldByStranger
  pid_t holder_pid = 0;
};

// Takes the claim named `name` (process_claim_name) for this process. Fails with the
// errno code when the claim can be neither taken nor checked; the caller then goes
// on without it. Close-on-exec: no process started later holds it.
std::expected<ProcessClaim, int> claim_process(const std::string& name);

}  // namespace oak::platform
