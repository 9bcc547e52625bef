// Facts about the machine and the build: processors online, operating system and architecture.
#pragma once

#include <string_view>

#include "base/error.h"

namespace oak::platform {

// The operating system the build targets, as the analytics properties name it.
#if defined(__APPLE__)
inline constexpr std::string_view OS_NAME = "macos";
#elif defined(__linux__)
inline constexpr std::string_view OS_NAME = "linux";
#else
#error "unsupported operating system"
#endif

// The processor architecture the build targets.
#if defined(__x86_64__)
inline constexpr std::string_view ARCH_NAME = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view ARCH_NAME = "aarch64";
#else
#error "unsupported processor architecture"
#endif

// The number of logical processors online now, as the system reports it. Fails with the errno
// code (EINVAL when the system has no value). May be called from any thread.
std::expected<long, int> processors_online();

}  // namespace oak::platform
