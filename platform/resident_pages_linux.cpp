#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "platform/resident_pages.h"

namespace oak::platform {
namespace {

// Whether the object's code was patched at load (text relocations): its read-only pages then
// differ from the file, and dropping them would undo the relocation.
bool relocated_in_place(const dl_phdr_info& object) {
  for (int i = 0; i < object.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int release_object(dl_phdr_info* object, std::size_t, void* page_size) {
  // The vDSO is the kernel's own mapping.
  if (object->dlpi_name != nullptr && std::string_view(object->dlpi_name).starts_with("linux-")) {
    return 0;
  }
  if (relocated_in_place(*object)) return 0;
  const std::uintptr_t page = *static_cast<const std::uintptr_t*>(page_size);
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = object->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    // Only the pages that lie wholly inside the segment: a page it shares with a writable
    // neighbour may hold written data.
    const std::uintptr_t begin = object->dlpi_addr + header.p_vaddr;
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t end = (begin + header.p_memsz) & ~(page - 1);
    if (end > first) {
      // Advice, not a requirement: a range the kernel refuses keeps its pages.
      ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    }
  }
  return 0;
}

}  // namespace

void release_unwritten_pages() {
  std::uintptr_t page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(release_object, &page_size);
}

}  // namespace oak::platform
