/*
 * Routes captures and log records to one process-wide client, and merges the calling thread's open
 * scopes into an explicit capture. Threads share the client pointer under a mutex, while the
 * scopes are thread-local and need no lock.
 */
#include "base/report_hub.h"

#include <mutex>

namespace oak::report_hub {
namespace {

std::mutex client_mutex;
std::shared_ptr<Client> installed_client;

// Hands out a shared copy, so callers use the client outside the mutex and it stays alive even if
// set_client replaces it meanwhile.
std::shared_ptr<Client> current_client() {
  std::lock_guard lock(client_mutex);
  return installed_client;
}

// The scopes open on this thread, outermost first.
thread_local std::vector<Scope> open_scopes;

}  // namespace

std::shared_ptr<Client> set_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(client_mutex);
  std::swap(installed_client, client);
  return client;
}

// The depth taken before the push is the index of this guard's own scope, so its setters still
// reach it while inner scopes are open.
ScopeGuard::ScopeGuard() : depth_(open_scopes.size()) { open_scopes.emplace_back(); }

// Guards are stack objects, so they close in the reverse order of opening.
ScopeGuard::~ScopeGuard() { open_scopes.resize(depth_); }

void ScopeGuard::set_tag(std::string key, std::string value) {
  open_scopes[depth_].tags[std::move(key)] = std::move(value);
}

void ScopeGuard::set_extra(std::string key, nlohmann::json value) {
  open_scopes[depth_].extra[std::move(key)] = std::move(value);
}

void ScopeGuard::set_fingerprint(std::vector<std::string> fingerprint) {
  open_scopes[depth_].fingerprint = std::move(fingerprint);
}

void capture_message(std::string_view message, log::Level level) {
  const auto client = current_client();
  if (!client) return;
  Scope merged;
  for (const Scope& scope : open_scopes) {
    for (const auto& [key, value] : scope.tags) merged.tags[key] = value;
    for (const auto& [key, value] : scope.extra) merged.extra[key] = value;
    if (!scope.fingerprint.empty()) merged.fingerprint = scope.fingerprint;
  }
  client->capture_message(message, level, merged);
}

void offer_log_record(const log::Record& record) {
  // Greater means more verbose, so this drops Debug and Trace.
  if (record.level > log::Level::Info) return;
  const auto client = current_client();
  if (!client) return;
  if (record.level == log::Level::Error) {
    client->capture_log_event(record.level, record.target, record.message);
  } else {
    client->add_breadcrumb(record.level, record.target, record.message);
  }
}

}  // namespace oak::report_hub
