#include "platform/resident_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "base/fd.h"

namespace oak::platform {
namespace {

constexpr std::size_t PAGE = 4096;

// This process's page table as /proc/self/pagemap shows it (the "present" bit the kernel shows
// without privileges). Opened ahead, so that asking touches no read-only data of the program:
// a fault there maps its neighbours too.
class PageMap {
 public:
  PageMap() : file_(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) {}

  // Whether the page at `address` is mapped now.
  bool mapped(const void* address) const {
    std::uint64_t entry = 0;
    const auto offset =
        static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / PAGE * sizeof entry);
    if (::pread(file_.get(), &entry, sizeof entry, offset) != static_cast<ssize_t>(sizeof entry)) {
      ADD_FAILURE() << "cannot read /proc/self/pagemap";
    }
    return (entry >> 63) != 0;
  }

 private:
  UniqueFd file_;
};

// Read-only data of the program that nothing but the test reads.
alignas(PAGE) const char TABLE[64 * PAGE] = {1};

struct Shape {
  virtual ~Shape() = default;
  virtual std::string name() const = 0;
};
struct Oak final : Shape {
  std::string name() const override { return "oak"; }
};

// Relocated at load: a table of pointers that the loader filled in and then sealed read-only.
const char* const NAMES[] = {"first", "second", "third"};

TEST(ResidentPages, ReleasingUnmapsWhatIsTheFilesOwnAndKeepsWhatWasWritten) {
  const PageMap pages;
  const char* middle = TABLE + 32 * PAGE;
  const char read = *static_cast<const volatile char*>(middle);
  // A read-only page the process wrote, as a debugger's breakpoint or code relocated in place
  // would be: the process holds its own copy.
  auto* patched = const_cast<volatile char*>(static_cast<const volatile char*>(TABLE + 8 * PAGE));
  ASSERT_EQ(::mprotect(const_cast<char*>(TABLE + 8 * PAGE), PAGE, PROT_READ | PROT_WRITE), 0);
  *patched = 42;
  ASSERT_EQ(::mprotect(const_cast<char*>(TABLE + 8 * PAGE), PAGE, PROT_READ), 0);
  const std::unique_ptr<Shape> shape = std::make_unique<Oak>();
  const std::string on_the_heap(4 * PAGE, 'x');
  ASSERT_TRUE(pages.mapped(middle));
  ASSERT_TRUE(pages.mapped(on_the_heap.data() + PAGE));

  const ReleasedPages released = release_unwritten_pages();
  const bool middle_mapped = pages.mapped(middle);
  const bool heap_mapped = pages.mapped(on_the_heap.data() + PAGE);
  const bool patched_mapped = pages.mapped(const_cast<const char*>(patched));

  EXPECT_FALSE(middle_mapped);
  EXPECT_TRUE(heap_mapped);
  EXPECT_TRUE(patched_mapped);
  EXPECT_EQ(*patched, 42);
  // What the loader and the program wrote reads as before; what was dropped comes back.
  EXPECT_EQ(shape->name(), "oak");
  EXPECT_EQ(std::string(NAMES[0]) + NAMES[1] + NAMES[2], "firstsecondthird");
  EXPECT_EQ(on_the_heap, std::string(4 * PAGE, 'x'));
  EXPECT_EQ(TABLE[0], 1);
  EXPECT_EQ(*middle, read);
  // Mapping back takes in what was released, where the kernel can (5.14 and later).
  if (::madvise(const_cast<char*>(TABLE), PAGE, MADV_POPULATE_READ) == 0) {
    ASSERT_EQ(::madvise(const_cast<char*>(middle), PAGE, MADV_DONTNEED), 0);
    ASSERT_FALSE(pages.mapped(middle));
    released.map_back();
    EXPECT_TRUE(pages.mapped(middle));
  }
  // Functions called for the first time still bind.
  std::ostringstream text;
  text << 1.5;
  EXPECT_EQ(text.str(), "1.5");
}

}  // namespace
}  // namespace oak::platform
