/*
 * Names a crash attachment after its session and renders the record's facts as JSON.
 */
#include "crash/attachment.h"

#include <nlohmann/json.hpp>

#include "crash/crash_fields.h"

namespace oak::crash {
namespace {

// Without "/" and "." an id cannot lead out of the folder: "../a/b" becomes "ab".
bool allowed_in_file_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string attachment_file_name(std::string_view session_id) {
  std::string name;
  for (const char c : session_id) {
    if (allowed_in_file_name(c)) name += c;
  }
  if (name.empty()) name = "unknown";
  return name + ".json";
}

Result<std::string> attachment_text(const CrashRecord& record) {
  try {
    // dump throws on text that is not valid UTF-8; callers get an error instead.
    return attachment_facts(record).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail("Cannot serialize attachment", {error.what()});
  }
}

}  // namespace oak::crash
