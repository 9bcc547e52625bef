// Makes permission checks bite while the tests run as root (as CI does).
#pragma once

#include <functional>

namespace oak::testing {

// Runs `body` on a new thread that has dropped the capabilities which let root ignore file
// permissions (Linux capabilities are per thread), so that a read-only folder really is
// read-only for what `body` does. Returns when `body` has finished.
void run_without_permission_override(const std::function<void()>& body);

}  // namespace oak::testing
