#include <errno.h>
#include <unistd.h>

#include "platform/system_info.h"

namespace oak::platform {

Result<long> processors_online() {
  errno = 0;
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 0) {
    // sysconf leaves errno alone when the value is merely indeterminate.
    return fail("sysconf(_SC_NPROCESSORS_ONLN) failed",
                {errno != 0 ? errno_text(errno) : std::string("no value")});
  }
  return count;
}

}  // namespace oak::platform
