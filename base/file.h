// Reading a whole file and the target of a symbolic link, by name relative to a folder
// descriptor (AT_FDCWD for a plain path). Both fail with the errno code, which the caller turns
// into the text its context asks for.
#pragma once

#include <expected>
#include <string>

namespace oak {

// The whole content of the file `name` in `folder`, read until its end whatever its reported
// size (files under /proc and /sys report 0). Opened close-on-exec.
std::expected<std::string, int> read_file_at(int folder, const char* name);

// The target of the symbolic link `name` in `folder`, however long. EINVAL when `name` is not a
// link.
std::expected<std::string, int> read_link_at(int folder, const char* name);

}  // namespace oak
