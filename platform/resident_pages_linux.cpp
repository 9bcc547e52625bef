#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "platform/resident_pages.h"

namespace oak::platform {
namespace {

// Bits of a /proc/self/pagemap entry (see the kernel's admin-guide/mm/pagemap).
constexpr std::uint64_t PAGE_PRESENT = std::uint64_t{1} << 63;
constexpr std::uint64_t PAGE_SWAPPED = std::uint64_t{1} << 62;
constexpr std::uint64_t PAGE_FILE_OR_SHARED = std::uint64_t{1} << 61;

// Whether the page is this process's own copy: written since it was mapped (copy on write, for
// example code relocated in place or a debugger's breakpoint), in memory or swapped out.
// Dropping it would lose what was written.
bool own_copy(std::uint64_t entry) {
  return (entry & PAGE_SWAPPED) != 0 ||
         ((entry & PAGE_PRESENT) != 0 && (entry & PAGE_FILE_OR_SHARED) == 0);
}

struct Release {
  int pagemap;
  std::uintptr_t page_size;

  // The entries of the pages from `first` on, one per element of `entries`.
  bool read_entries(std::uintptr_t first, std::span<std::uint64_t> entries) const {
    const auto offset = static_cast<off_t>(first / page_size * sizeof(std::uint64_t));
    const auto bytes = static_cast<ssize_t>(entries.size_bytes());
    return ::pread(pagemap, entries.data(), entries.size_bytes(), offset) == bytes;
  }
};

// Drops the pages of [first, end) that are the file's own, in runs between this process's
// copies. Pages whose entries cannot be read are left as they are.
void release_range(const Release& release, std::uintptr_t first, std::uintptr_t end) {
  std::array<std::uint64_t, 512> entries;
  std::uintptr_t run = first;
  for (std::uintptr_t chunk = first; chunk < end;) {
    const std::size_t count =
        std::min<std::size_t>(entries.size(), (end - chunk) / release.page_size);
    if (!release.read_entries(chunk, std::span(entries).first(count))) {
      end = chunk;
      break;
    }
    for (std::size_t i = 0; i < count; ++i, chunk += release.page_size) {
      if (!own_copy(entries[i])) continue;
      // Advice, not a requirement: a range the kernel refuses keeps its pages.
      if (chunk > run) ::madvise(reinterpret_cast<void*>(run), chunk - run, MADV_DONTNEED);
      run = chunk + release.page_size;
    }
  }
  if (end > run) ::madvise(reinterpret_cast<void*>(run), end - run, MADV_DONTNEED);
}

// Whether the page table reads as the kernel keeps it: a page just written on the stack is
// present and this process's own. Some sandboxes show every entry as zero.
bool page_table_readable(const Release& release) {
  volatile std::uint64_t probe = 0;
  probe = probe + 1;
  std::uint64_t entry = 0;
  return release.read_entries(reinterpret_cast<std::uintptr_t>(&probe), std::span(&entry, 1)) &&
         (entry & PAGE_PRESENT) != 0 && own_copy(entry);
}

}  // namespace

ReleasedPages release_unwritten_pages() {
  ReleasedPages released;
  // Without the page table nothing tells a page the process wrote from the file's own.
  const UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap.valid()) return released;
  const Release release{pagemap.get(), static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE))};
  if (!page_table_readable(release)) return released;

  // The ranges are gathered before any is released: the program headers that tell them lie in
  // pages that would otherwise be dropped and read again at once.
  struct Gathering {
    ReleasedPages& released;
    std::uintptr_t page;
  } gathering{released, release.page_size};
  const auto gather = [](dl_phdr_info* object, std::size_t, void* argument) {
    auto& [into, page] = *static_cast<Gathering*>(argument);
    // The vDSO is the kernel's own mapping.
    if (object->dlpi_name != nullptr && std::string_view(object->dlpi_name).starts_with("linux-")) {
      return 0;
    }
    for (int i = 0; i < object->dlpi_phnum; ++i) {
      const ElfW(Phdr)& header = object->dlpi_phdr[i];
      if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
      // Only the pages that lie wholly inside the segment: a page it shares with a writable
      // neighbour holds written data.
      const std::uintptr_t begin = object->dlpi_addr + header.p_vaddr;
      const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
      const std::uintptr_t end = (begin + header.p_memsz) & ~(page - 1);
      if (end <= first) continue;
      if (into.count_ == into.ranges_.size()) return 1;
      into.ranges_[into.count_++] = {first, end};
    }
    return 0;
  };
  ::dl_iterate_phdr(gather, &gathering);
  for (std::size_t i = 0; i < released.count_; ++i) {
    release_range(release, released.ranges_[i].first, released.ranges_[i].second);
  }
  return released;
}

void ReleasedPages::map_back() const {
  for (std::size_t i = 0; i < count_; ++i) {
    const auto [first, end] = ranges_[i];
    // Advice, not a requirement: EINVAL on kernels without it.
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
  }
}

}  // namespace oak::platform
