// Reading a whole file and the target of a symbolic link, by name relative to a folder
// descriptor (AT_FDCWD for a plain path), and replacing a file as a whole. The readers fail with
// the errno code, which the caller turns into the text its context asks for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oak {

// The whole content of the file `name` in `folder`, read until its end whatever its reported
// size (files under /proc and /sys report 0). Opened close-on-exec.
std::expected<std::string, int> read_file_at(int folder, const char* name);

// The target of the symbolic link `name` in `folder`, however long. EINVAL when `name` is not a
// link.
std::expected<std::string, int> read_link_at(int folder, const char* name);

// Replaces the file at `path` by one holding `content`, all or nothing: the content goes to a
// new file in the same folder (0666 reduced by the umask, or the permission bits of the file it
// replaces), reaches the disk, and is then renamed over `path`. Readers see the old file or the
// new one, never a part, and a failure leaves the old file untouched and no temporary file
// behind. Fails with the operating-system error.
Result<void> replace_file(const std::string& path, std::string_view content);

}  // namespace oak
