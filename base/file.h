// Reading a whole file and the target of a symbolic link, by name relative to a folder
// descriptor (AT_FDCWD for a plain path), opening and reading files that others can shape, and
// replacing a file as a whole. The plain readers fail with the errno code, which the caller
// turns into the text its context asks for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace oak {

// The whole content of the file `name` in `folder`, read until its end whatever its reported
// size (files under /proc and /sys report 0). Opened close-on-exec.
std::expected<std::string, int> read_file_at(int folder, const char* name);

// The target of the symbolic link `name` in `folder`, however long. EINVAL when `name` is not a
// link.
std::expected<std::string, int> read_link_at(int folder, const char* name);

// Opens `path`, a file that other programs may have shaped, with `flags` (O_RDONLY, or O_WRONLY
// with O_APPEND, O_CREAT, O_NOFOLLOW ...; `mode` for O_CREAT) plus close-on-exec and
// O_NONBLOCK, so that a FIFO or a device never holds the open, and accepts only a regular file.
// O_NONBLOCK changes nothing for a regular file. Fails with "Is a directory (os error 21)" for a
// folder, with "not a regular file" when something else stands at `path` (a FIFO, a device, a
// socket; with O_NOFOLLOW, a symbolic link too), otherwise with the operating-system error.
Result<UniqueFd> open_regular_file(const std::string& path, int flags, mode_t mode = 0);

// The whole content of the regular file at `path` (open_regular_file), at most `max_size`
// bytes. A longer file is not read past the limit: it fails with "larger than <max_size>
// bytes". Other failures as open_regular_file's and the operating-system error of the read.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_size);

// The permission bits that replace_file gives the new file.
enum class ReplacedMode {
  // 0666 reduced by the umask, as for any new file. Whatever stands at the path (a symbolic link
  // included) is never looked at.
  New,
  // Those of the file that the path names now, following links; New's when there is none.
  Kept,
};

// Replaces the file at `path` by one holding `content`, all or nothing: the content goes to a
// new nameless file in the same folder (O_TMPFILE), reaches the disk, gets a temporary name and
// is renamed over `path`. A symbolic link at `path` is replaced, never written through. Where
// the file system has no nameless files, the new file is made under the temporary name. The
// temporary name has a short fixed length, so any name that fits the folder can be written.
// Readers see the old file or the new one, never a part, and a failure leaves the old file
// untouched and no temporary file behind. Fails with the operating-system error.
Result<void> replace_file(const std::string& path, std::string_view content,
                          ReplacedMode mode = ReplacedMode::Kept);

}  // namespace oak
