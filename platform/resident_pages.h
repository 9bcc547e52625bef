// Handing back resident memory before a long wait.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace oak::platform {

// The page ranges one release went through, to map back in when they are wanted again.
class ReleasedPages {
 public:
  // Maps the ranges back in with one call each, far quicker than a fault per page when much of
  // them is about to run again. Kernels before 5.14 lack the call; the pages then come back on
  // first use, as they would anyway.
  void map_back() const;

 private:
  friend ReleasedPages release_unwritten_pages();
  std::array<std::pair<std::uintptr_t, std::uintptr_t>, 128> ranges_{};
  std::size_t count_ = 0;
};

// Drops this process's mappings of the pages of code and read-only data of every loaded object
// (the program and its shared libraries) that are still the file's own: the start-up code, the
// symbol tables and relocation records. They stay in the page cache, shared with every other
// process that maps them, and come back on first use with a minor fault; until then they count
// against no one and the kernel can reclaim them at will. A page the process holds a copy of
// (relocated data, code patched in place, a debugger's breakpoint, the heap, the stack) is left
// alone, as is everything when /proc/self/pagemap cannot tell the two apart. Nothing it drops
// changes what any thread reads.
ReleasedPages release_unwritten_pages();

}  // namespace oak::platform
