#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace oak {
namespace {

// Fills the stream behind `fd` through a description of its own, so that the one under test
// keeps its blocking flags.
void fill(int fd, bool socket) {
  const std::string block(4096, 'x');
  if (socket) {
    while (::send(fd, block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    return;
  }
  UniqueFd own(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(own.valid());
  while (::write(own.get(), block.data(), block.size()) > 0) {
  }
}

// A full pipe or socket whose reader never reads: the write is dropped at once, and the shared
// description the stream came from stays blocking.
TEST(ConsoleStream, AFullStreamDropsTheWriteAndLeavesTheSharedDescriptionAlone) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int ends[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                     : ::pipe2(ends, O_CLOEXEC),
              0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const ConsoleStream stream = ConsoleStream::open(writer.get());
    EXPECT_EQ(stream.write("fits\n"), true);
    fill(writer.get(), socket);
    EXPECT_EQ(stream.write("dropped\n"), false);
    EXPECT_EQ(stream.reopen_error(), 0);
    EXPECT_EQ(::fcntl(writer.get(), F_GETFL) & O_NONBLOCK, 0);
    char first[5];
    ASSERT_EQ(::read(reader.get(), first, sizeof first), 5);
    EXPECT_EQ(std::string_view(first, 5), "fits\n");
  }
}

// A regular file is written through the inherited description, so that its shared offset and
// O_APPEND hold; a descriptor not open for writing fails as it would have.
TEST(ConsoleStream, FilesAndUnwritableDescriptorsAreWrittenAsInherited) {
  UniqueFd file(::memfd_create("console", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), "before\n", 7), 7);
  EXPECT_EQ(ConsoleStream::open(file.get()).write("after\n"), true);
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 13);

  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(ConsoleStream::open(read_only.get()).write("x"), std::unexpected(EBADF));
  EXPECT_EQ(ConsoleStream::open(-1).write("x"), std::unexpected(EBADF));
}

}  // namespace
}  // namespace oak
