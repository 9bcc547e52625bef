// Random (version 4) UUIDs drawn from the system's entropy source.
#pragma once

#include <string>

#include "base/error.h"

namespace oak {

// A new random version 4 UUID in its 36-character lower-case hyphenated text form. Fails only
// when the entropy source cannot be read, with the "{} (os error {})" text.
Result<std::string> random_uuid();

}  // namespace oak
