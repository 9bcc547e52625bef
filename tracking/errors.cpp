#include "tracking/errors.h"

namespace oak::tracking {

std::string_view text(const TrackingClientError& error) {
  switch (error.index()) {
    case 0:
      return "message too large";
    case 1:
      return "Deserialize error";
    default:
      return "Network error";
  }
}

}  // namespace oak::tracking
