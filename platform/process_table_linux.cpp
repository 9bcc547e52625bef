#include "platform/process_table.h"

namespace oak::platform {

// The kernel keeps TASK_COMM_LEN (16) bytes including the terminating zero.
std::size_t process_name_limit() { return 15; }

}  // namespace oak::platform
