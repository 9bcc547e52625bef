#include <errno.h>
#include <unistd.h>

#include "platform/system_info.h"

namespace oak::platform {

std::expected<long, int> processors_online() {
  errno = 0;
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf leaves errno alone when the value is merely indeterminate.
  if (count < 0) return std::unexpected(errno != 0 ? errno : EINVAL);
  return count;
}

}  // namespace oak::platform
