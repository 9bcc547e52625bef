// Handing back resident memory before a long wait.
#pragma once

namespace oak::platform {

// Drops this process's mappings of the pages of code and read-only data of every loaded object
// (the program and its shared libraries) that were never written: the start-up code, the symbol
// tables and relocation records. They stay in the page cache, shared with every other process
// that maps them, and come back on first use with a minor fault; until then they count against
// no one and the kernel can reclaim them at will. Written pages (relocated data, the heap, the
// stack) are left alone, and so is an object whose code was relocated in place. May be called
// from any thread; nothing it drops changes what any thread reads.
void release_unwritten_pages();

}  // namespace oak::platform
