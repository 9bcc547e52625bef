/*
 * Follows a stored core through its three steps: its name is matched, its arrival in a folder is
 * awaited, and its bytes are unpacked. The folders are temporary and a renamed file plays the
 * finished core, so neither systemd nor a real crash is needed. The names the tests look for all
 * carry uid 1000, pid 4242 and one boot id. Packed inputs come from the compression libraries
 * themselves, and the result is read back through the descriptor that unpack_core returns.
 */
#include "core_dump/coredump_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace oak::core_dump {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view BOOT = "ec9ca6abb60746c0ba1041c4ead0470f";

// 42421 begins with 4242, so a match by prefix would take another process's core; the pid has to
// be compared up to the next dot. In the escaped name the dot of the command is written as \x2e,
// which keeps the dots as separators between the parts.
TEST(CoredumpStore, MatchesOnlyThisProcessesFinalName) {
  const std::string boot(BOOT);
  struct Case {
    std::string name;
    std::optional<Compression> match;
  } cases[] = {
      {"core.Wanderly.1000." + boot + ".4242.1797546188000000.zst", Compression::Zstd},
      {"core.Wanderly.1000." + boot + ".4242.1797546188000000.xz", Compression::Xz},
      {"core.Wanderly.1000." + boot + ".4242.1797546188000000.lz4", Compression::Lz4},
      {"core.Wanderly.1000." + boot + ".4242.1797546188000000", Compression::None},
      {"core.my\\x2egame.1000." + boot + ".4242.1797546188000000.zst", Compression::Zstd},
      {".#core.Wanderly.1000." + boot + ".4242.1797546188000000.zst", std::nullopt},
      {"core.Wanderly.1000." + boot + ".42421.1797546188000000.zst", std::nullopt},
      {"core.Wanderly.1001." + boot + ".4242.1797546188000000.zst", std::nullopt},
      {"core.Wanderly.1000.0123456789abcdef0123456789abcdef.4242.1.zst", std::nullopt},
      {"core.Wanderly.1000." + boot + ".4242.x.zst", std::nullopt},
      {"core.Wanderly.1000." + boot + ".4242.1.gz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_stored_core(c.name, 1000, BOOT, 4242), c.match);
  }
}

// An empty extension gives the name of an uncompressed core, which matches as well.
std::string core_name(std::string_view extension) {
  return fmt::format("core.Wanderly.1000.{}.4242.1797546188000000{}", BOOT, extension);
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller opens or renames it. An existing file is replaced, which lets a test reuse one path.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CoredumpStore, WaitsForTheFinalNameAndRefusesLinks) {
  testing::TempDir store;
  // Another process's core and one being written are there from the start.
  write_file(store / fmt::format("core.Wanderly.1000.{}.77.1.zst", BOOT), "other");
  write_file(store / ("." + core_name(".zst")), "partial");
  // The delay makes it likely that the first look finds nothing and the core is noticed through
  // inotify. Creating "staging" is an event too, and must not end the wait; the rename then shows
  // the complete file under its final name in one step.
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    write_file(store / "staging", "core bytes");
    ASSERT_EQ(::rename((store / "staging").c_str(), (store / core_name(".zst")).c_str()), 0);
  });
  auto core = wait_for_stored_core(store.path(), 1000, BOOT, 4242, Clock::now() + 5s);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable would end the whole program.
  writer.join();
  ASSERT_TRUE(core) << core.error().full_form();
  EXPECT_EQ(core->path, store / core_name(".zst"));
  EXPECT_EQ(core->compression, Compression::Zstd);

  // The link has a matching name and leads to a regular file, so only the refusal to follow links
  // can make this wait fail.
  testing::TempDir linked;
  write_file(linked / "elsewhere", "not a core");
  ASSERT_EQ(::symlink((linked / "elsewhere").c_str(), (linked / core_name("")).c_str()), 0);
  auto refused = wait_for_stored_core(linked.path(), 1000, BOOT, 4242, Clock::now() + 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_form().find("Too many levels of symbolic links"),
            std::string::npos)
      << refused.error().full_form();

  // With nothing to find, the wait has to end by its deadline and name both the pid and the
  // folder.
  testing::TempDir empty;
  auto none = wait_for_stored_core(empty.path(), 1000, BOOT, 4242, Clock::now() + 200ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            fmt::format("no core of pid 4242 appeared in {} in time", empty.path()));
}

// The buffer starts at the library's worst-case size and is then cut to the bytes actually
// written, since leftover zeros would follow the frame as garbage.
std::string zstd_bytes(const std::string& plain) {
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  return packed;
}
std::string xz_bytes(const std::string& plain) {
  std::string packed(lzma_stream_buffer_bound(plain.size()), '\0');
  // The encoder takes this as its write position and advances it, so it must start at 0 and ends
  // as the packed size.
  std::size_t size = 0;
  lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr,
                          reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                          reinterpret_cast<std::uint8_t*>(packed.data()), &size, packed.size());
  packed.resize(size);
  return packed;
}
std::string lz4_bytes(const std::string& plain) {
  std::string packed(LZ4F_compressFrameBound(plain.size(), nullptr), '\0');
  packed.resize(
      LZ4F_compressFrame(packed.data(), packed.size(), plain.data(), plain.size(), nullptr));
  return packed;
}

// Reads from the descriptor's current position without seeking, so the comparison with the plain
// text also proves that the unpacked core was handed over at 0.
std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  return bytes;
}

TEST(CoredumpStore, UnpacksEachCompressionWithinItsLimit) {
  std::string plain;
  // Grows just past 3 MiB, above the small limit of 1 MiB and below the large one of 64 MiB. The
  // counter makes the pieces differ, so a lost or swapped block would show.
  for (int i = 0; plain.size() < 3 * 1024 * 1024; ++i) plain += fmt::format("frame {} ", i);
  struct Case {
    const char* name;
    Compression compression;
    std::string packed;
  } cases[] = {
      {"zstd", Compression::Zstd, zstd_bytes(plain)},
      {"xz", Compression::Xz, xz_bytes(plain)},
      {"lz4", Compression::Lz4, lz4_bytes(plain)},
  };
  testing::TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / c.name;
    // unpack_core takes the core by value and its descriptor with it, so each call needs a freshly
    // opened one that starts at offset 0.
    const auto open_core = [&](std::string_view bytes) {
      write_file(path, bytes);
      return StoredCore{path, c.compression, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
    };
    auto whole = unpack_core(open_core(c.packed), 64 << 20, Clock::now() + 10s);
    ASSERT_TRUE(whole) << whole.error().full_form();
    EXPECT_EQ(read_all(whole->get()), plain);

    // The limit counts unpacked bytes: about 3 MiB of text must fail against 1 MiB however small
    // its packed form is.
    auto too_large = unpack_core(open_core(c.packed), 1 << 20, Clock::now() + 10s);
    ASSERT_FALSE(too_large);
    EXPECT_NE(too_large.error().full_form().find("larger than 1 MiB"), std::string::npos);

    // Half a stream lacks its end. That must be an error, not a shorter core passed on as whole.
    auto truncated = unpack_core(open_core(c.packed.substr(0, c.packed.size() / 2)), 64 << 20,
                                 Clock::now() + 10s);
    EXPECT_FALSE(truncated);
  }
}

}  // namespace
}  // namespace oak::core_dump
