// Handing back resident memory before a long wait.
#pragma once

namespace oak::platform {

// Drops this process's mappings of the pages of code and read-only data of every loaded object
// (the program and its shared libraries) that are still the file's own: the start-up code, the
// symbol tables and relocation records. They stay in the page cache, shared with every other
// process that maps them, and come back on first use with a minor fault; until then they count
// against no one and the kernel can reclaim them at will. A page the process holds a copy of
// (relocated data, code patched in place, a debugger's breakpoint, the heap, the stack) is left
// alone, as is everything when /proc/self/pagemap cannot tell the two apart. Nothing it drops
// changes what any thread reads.
void release_unwritten_pages();

}  // namespace oak::platform
