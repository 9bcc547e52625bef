/*
 * Draws 16 random bytes, stamps the version and variant bits over them and prints them as hex
 * groups.
 */
#include "base/uuid.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/random.h>

#include <array>
#include <cstddef>

namespace oak {
namespace {

Result<void> fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // after the bytes already filled.
  while (filled < size) {
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

}  // namespace

Result<std::string> random_uuid() {
  std::array<unsigned char, 16> bytes;
  if (auto filled = fill_random(bytes.data(), bytes.size()); !filled) return fail(filled.error());
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xFF turns into
  // 0x4F and 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  const unsigned char* b = bytes.data();
  return fmt::format("{}-{}-{}-{}-{}", hex(b, 4), hex(b + 4, 2), hex(b + 6, 2), hex(b + 8, 2),
                     hex(b + 10, 6));
}

}  // namespace oak
