/*
 * Hands out the constant Linux signal table by reference, uncopied.
 */
#include "platform/signals.h"

namespace oak::platform {

const SignalTable& host_signals() { return LINUX_SIGNALS; }

}  // namespace oak::platform
