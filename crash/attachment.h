// The crash attachment, crash-reports/<session>.json in the data directory: what the launcher
// shows in its crash report form. Its members and their order come from the crash's field table
// (crash_fields.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crash/crash_record.h"

namespace oak::crash {

// The session id reduced to ASCII letters, digits and "-", plus ".json"; "unknown.json" when
// nothing is left.
std::string attachment_file_name(std::string_view session_id);

// The attachment's bytes: two-space indented JSON, UTF-8 (the session id and version are text as
// the command line parser gives them), no final line break. Fails with "Cannot serialize
// attachment" and the JSON writer's reason.
Result<std::string> attachment_text(const CrashRecord& record);

}  // namespace oak::crash
