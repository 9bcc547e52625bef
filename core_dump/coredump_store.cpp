/*
 * Finds one process's core in a folder of stored cores and hands it back as a readable,
 * uncompressed file. wait_for_stored_core looks through the folder and then listens for new names
 * until its deadline; both ways go through the same name match and open. The StoredCore it returns
 * carries the open file and its compression, which unpack_core uses to pick a decoder. The
 * decoders share one shape: read a chunk, decode it, append to a memory file, with a size limit
 * and a deadline checked along the way.
 */
#include "core_dump/coredump_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lz4frame.h>
#include <lzma.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

namespace oak::core_dump {
namespace {

using Clock = std::chrono::steady_clock;

// The empty check is needed because all_of is true for an empty range.
bool is_number(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error syscall_error(std::string_view call, const std::string& path, int code) {
  return Error::from_syscall(fmt::format("{} {}", call, path), code);
}

// Rounded up, so that 0.2 ms left gives 1 and not 0, which wait_for_stored_core takes as the
// deadline having passed. A deadline in the past gives 0, and the upper bound keeps the value
// within an int.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Opens a name of the store as the core, if it is one: a regular file, no link followed.
std::optional<Result<StoredCore>> take_if_core(int directory_fd, const std::string& directory,
                                               std::string_view name, std::uint32_t uid,
                                               std::string_view boot_id, std::uint32_t pid) {
  // Three outcomes: nullopt means the name is another file's and the search goes on; an error
  // means the name fits but the file cannot be used, which ends the search just as a found core
  // does.
  const auto compression = match_stored_core(name, uid, boot_id, pid);
  if (!compression) return std::nullopt;
  const std::string path = fmt::format("{}/{}", directory, name);
  // Opened relative to the folder's descriptor, so the file comes from the very folder being
  // searched even if its path is renamed meanwhile. O_NONBLOCK keeps a FIFO under this name from
  // blocking the open before fstat can refuse it.
  UniqueFd file(::openat(directory_fd, std::string(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(syscall_error("open", path, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return std::unexpected(syscall_error("fstat", path, errno));
  if (!S_ISREG(status.st_mode))
    return std::unexpected(Error(fmt::format("{} is not a regular file", path)));
  return StoredCore{path, *compression, std::move(file)};
}

// Writes `bytes` at the end of the memory file, keeping the total within `limit`.
Result<void> append(int fd, const void* bytes, std::size_t size, std::uint64_t& total,
                    std::uint64_t limit) {
  // Checked before writing, so the memory file does not grow past the limit; reaching it exactly
  // is allowed. `total` belongs to the calling decoder and runs over all its chunks. With a limit
  // of 1 << 30 the message says 1024 MiB.
  if (total + size > limit) {
    return fail(fmt::format("the unpacked core is larger than {} MiB", limit >> 20));
  }
  total += size;
  if (auto written = write_all(fd, {static_cast<const char*>(bytes), size}); !written) {
    return fail(written.error().wrap("write to the memory file"));
  }
  return {};
}

// The next bytes of the stored core, until `deadline`: how many were read, 0 at its end.
Result<std::size_t> read_chunk(int in, void* into, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    // The deadline is looked at before each read, also after an interrupted one. As the decoders
    // come here for all their input, this is what bounds their running time; a read already under
    // way is not cut short.
    if (Clock::now() > deadline) return fail("unpacking the core took longer than its time");
    const auto got = ::read(in, into, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(Error::from_syscall("read of the stored core", errno));
  }
}

Result<void> unpack_zstd(int in, int out, std::uint64_t limit, Clock::time_point deadline) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    ZSTD_freeDStream);
  if (!stream) return fail("ZSTD_createDStream failed");
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  std::uint64_t total = 0;
  // The decoder's last return value: 0 once a frame is fully decoded and flushed, otherwise a hint
  // that more is to come. Starting at 1 makes an empty file fail as a truncated one.
  std::size_t last = 1;
  for (;;) {
    const auto got = read_chunk(in, input.data(), input.size(), deadline);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    ZSTD_inBuffer in_buffer{input.data(), *got, 0};
    // One input chunk can expand to many output buffers, so the decoder is called until it has
    // taken the whole chunk, and each output is appended before the buffer is reused.
    while (in_buffer.pos < in_buffer.size) {
      ZSTD_outBuffer out_buffer{output.data(), output.size(), 0};
      last = ZSTD_decompressStream(stream.get(), &out_buffer, &in_buffer);
      if (ZSTD_isError(last)) {
        return fail(fmt::format("ZSTD_decompressStream: {}", ZSTD_getErrorName(last)));
      }
      if (auto ok = append(out, output.data(), out_buffer.pos, total, limit); !ok) return ok;
    }
  }
  if (last != 0) return fail("the stored core ends within its compressed frame");
  return {};
}

Result<void> unpack_xz(int in, int out, std::uint64_t limit, Clock::time_point deadline) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // The decoder may use at most 256 MiB of memory. LZMA_CONCATENATED accepts several streams in a
  // row, and then the end is reported only after LZMA_FINISH has been passed.
  if (lzma_stream_decoder(&stream, 256u << 20, LZMA_CONCATENATED) != LZMA_OK) {
    return fail("lzma_stream_decoder failed");
  }
  // Declared after `stream`, so lzma_end frees the decoder's memory while the struct still exists,
  // on every return.
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&stream, lzma_end);
  std::array<std::uint8_t, 64 * 1024> input{};
  std::array<std::uint8_t, 256 * 1024> output{};
  std::uint64_t total = 0;
  lzma_action action = LZMA_RUN;
  for (;;) {
    // New input is read only when the old is used up, since output may still be pending for it. At
    // the end of the file the action turns to LZMA_FINISH and stays so; a truncated file then ends
    // in an error status instead of LZMA_STREAM_END.
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      const auto got = read_chunk(in, input.data(), input.size(), deadline);
      if (!got) return fail(got.error());
      stream.next_in = input.data();
      stream.avail_in = *got;
      if (*got == 0) action = LZMA_FINISH;
    }
    stream.next_out = output.data();
    stream.avail_out = output.size();
    const lzma_ret status = lzma_code(&stream, action);
    // Appended before the status is looked at, because the call that reports the end can also
    // deliver the last bytes.
    if (auto ok = append(out, output.data(), output.size() - stream.avail_out, total, limit); !ok) {
      return ok;
    }
    if (status == LZMA_STREAM_END) return {};
    if (status != LZMA_OK)
      return fail(fmt::format("lzma_code: error {}", static_cast<int>(status)));
  }
}

Result<void> unpack_lz4(int in, int out, std::uint64_t limit, Clock::time_point deadline) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return fail("LZ4F_createDecompressionContext failed");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
      raw, LZ4F_freeDecompressionContext);
  std::vector<char> input(64 * 1024);
  std::vector<char> output(256 * 1024);
  std::uint64_t total = 0;
  // Plays the part of `last` in unpack_zstd: 0 only when a frame is complete, and 1 at first so
  // that an empty file is refused.
  std::size_t hint = 1;
  for (;;) {
    const auto got = read_chunk(in, input.data(), input.size(), deadline);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    std::size_t offset = 0;
    while (offset < *got) {
      // Both sizes go in as the room or bytes available and come back as what was written or
      // consumed, so they are set anew for each call and `offset` moves by the consumed part.
      std::size_t out_size = output.size();
      std::size_t in_size = *got - offset;
      hint = LZ4F_decompress(context.get(), output.data(), &out_size, input.data() + offset,
                             &in_size, nullptr);
      if (LZ4F_isError(hint))
        return fail(fmt::format("LZ4F_decompress: {}", LZ4F_getErrorName(hint)));
      offset += in_size;
      if (auto ok = append(out, output.data(), out_size, total, limit); !ok) return ok;
    }
  }
  if (hint != 0) return fail("the stored core ends within its compressed frame");
  return {};
}

}  // namespace

// Splits at every dot and compares the fields by position. For uid 1000 and pid 4242,
// "core.game.1000.<boot id>.4242.1765000000000000.zst" has seven parts and gives Zstd; without
// ".zst" it has six and gives None. The boot id is compared as text, so it must be passed in the
// form the store writes. The comm is not compared, and an unknown extension is no match.
std::optional<Compression> match_stored_core(std::string_view name, std::uint32_t uid,
                                             std::string_view boot_id, std::uint32_t pid) {
  // core.<comm>.<uid>.<boot id>.<pid>.<microseconds>[.<ext>]; the comm has its dots escaped.
  std::vector<std::string_view> parts;
  std::string_view rest = name;
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() != 6 && parts.size() != 7) return std::nullopt;
  if (parts[0] != "core") return std::nullopt;
  if (parts[2] != fmt::format("{}", uid) || parts[3] != boot_id ||
      parts[4] != fmt::format("{}", pid) || !is_number(parts[5])) {
    return std::nullopt;
  }
  if (parts.size() == 6) return Compression::None;
  if (parts[6] == "zst") return Compression::Zstd;
  if (parts[6] == "xz") return Compression::Xz;
  if (parts[6] == "lz4") return Compression::Lz4;
  return std::nullopt;
}

// Returns the first name that matches, in the order the folder or the events give them, or the
// error met on opening it. The deadline bounds only the waiting: the first look is made even when
// it has already passed.
Result<StoredCore> wait_for_stored_core(const std::string& directory, std::uint32_t uid,
                                        std::string_view boot_id, std::uint32_t pid,
                                        Clock::time_point deadline) {
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory_fd.valid()) return fail(syscall_error("open", directory, errno));
  // The watch is set before the first look, so a core renamed into place between the two is
  // seen by one of them.
  UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!events.valid()) return fail(Error::from_errno(errno).wrap("inotify_init1"));
  // Watching through the descriptor's /proc entry ties the watch to the folder already opened, not
  // to whatever the path names now. A file linked into place raises IN_CREATE and a renamed one
  // IN_MOVED_TO, so both are asked for.
  if (::inotify_add_watch(events.get(), fmt::format("/proc/self/fd/{}", directory_fd.get()).c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return fail(syscall_error("inotify_add_watch", directory, errno));
  }
  // closedir closes the descriptor the listing owns, so it gets a duplicate; the original is still
  // needed for openat during the wait.
  DIR* listing = ::fdopendir(::dup(directory_fd.get()));
  if (listing == nullptr) return fail(syscall_error("opendir", directory, errno));
  std::optional<Result<StoredCore>> found;
  // A bounded look: the store keeps a few thousand files at most.
  for (int seen = 0; !found && seen < 20'000; ++seen) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    found = take_if_core(directory_fd.get(), directory, entry->d_name, uid, boot_id, pid);
  }
  ::closedir(listing);
  // Aligned because the bytes are read in place as inotify_event structs.
  alignas(inotify_event) std::array<char, 8192> buffer{};
  while (!found) {
    pollfd wait{events.get(), POLLIN, 0};
    const int timeout = milliseconds_until(deadline);
    if (timeout == 0) break;
    const int ready = ::poll(&wait, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Error::from_errno(errno).wrap("poll"));
    if (ready == 0) break;
    const auto got = ::read(events.get(), buffer.data(), buffer.size());
    // A failed or empty read goes back to the poll, with the time left computed afresh.
    if (got <= 0) continue;
    for (std::size_t at = 0; !found && at < static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // Events without a name have length 0 and concern no file in the folder. The length counts
      // the padding after the name too, so it leads exactly to the next event.
      if (event->len > 0) {
        found = take_if_core(directory_fd.get(), directory, event->name, uid, boot_id, pid);
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  if (!found) {
    return fail(fmt::format("no core of pid {} appeared in {} in time", pid, directory));
  }
  return std::move(*found);
}

// Takes over the core, so its file is closed on return unless it is the result. An uncompressed
// core is handed back as it is, with neither the limit nor the deadline applied; otherwise the
// result is a memory file that lives as long as its descriptor.
Result<UniqueFd> unpack_core(StoredCore core, std::uint64_t limit, Clock::time_point deadline) {
  if (core.compression == Compression::None) return std::move(core.file);
  UniqueFd memory(::memfd_create("core", MFD_CLOEXEC));
  if (!memory.valid()) return fail(Error::from_errno(errno).wrap("memfd_create"));
  Result<void> unpacked;
  switch (core.compression) {
    case Compression::Zstd:
      unpacked = unpack_zstd(core.file.get(), memory.get(), limit, deadline);
      break;
    case Compression::Xz:
      unpacked = unpack_xz(core.file.get(), memory.get(), limit, deadline);
      break;
    case Compression::Lz4:
      unpacked = unpack_lz4(core.file.get(), memory.get(), limit, deadline);
      break;
    case Compression::None:
      break;
  }
  if (!unpacked) return fail(unpacked.error().wrap(fmt::format("Cannot unpack {}", core.path)));
  // The writes left the offset at the end; the reader expects to begin at the start.
  if (::lseek(memory.get(), 0, SEEK_SET) != 0) return fail(Error::from_errno(errno).wrap("lseek"));
  return memory;
}

}  // namespace oak::core_dump
