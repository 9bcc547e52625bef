#include "platform/resident_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace oak::platform {
namespace {

// Resident KiB of the mappings of this process that cannot be written: code and read-only data
// of the program and its libraries, and the relocated data sealed read-only after load.
long read_only_resident_kib() {
  std::ifstream smaps("/proc/self/smaps");
  long total = 0;
  bool read_only = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (first.find('-') != std::string::npos && second.size() == 4) {
      read_only = second[1] == '-';
    } else if (first == "Rss:" && read_only) {
      total += std::stol(second);
    }
  }
  return total;
}

struct Shape {
  virtual ~Shape() = default;
  virtual std::string name() const = 0;
};
struct Oak final : Shape {
  std::string name() const override { return "oak"; }
};

// Relocated at load: a table of pointers that the loader filled in and then sealed read-only.
const char* const NAMES[] = {"first", "second", "third"};

TEST(ResidentPages, ReleasingDropsUnwrittenPagesAndKeepsWhatWasWritten) {
  const std::unique_ptr<Shape> shape = std::make_unique<Oak>();
  const std::string on_the_heap(4096, 'x');
  const long before = read_only_resident_kib();

  release_unwritten_pages();
  const long after = read_only_resident_kib();

  // The code that runs now and the counting itself come back; most of the rest stays out.
  EXPECT_LT(after, before / 2) << "before " << before << " KiB, after " << after << " KiB";
  // What the loader and the program wrote reads as before.
  EXPECT_EQ(shape->name(), "oak");
  EXPECT_EQ(std::string(NAMES[0]) + NAMES[1] + NAMES[2], "firstsecondthird");
  EXPECT_EQ(on_the_heap, std::string(4096, 'x'));
  // Functions called for the first time still bind.
  std::ostringstream text;
  text << 1.5;
  EXPECT_EQ(text.str(), "1.5");
}

}  // namespace
}  // namespace oak::platform
