#include "base/report_hub.h"

#include <mutex>

namespace oak::report_hub {
namespace {

std::mutex client_mutex;
std::shared_ptr<Client> installed_client;

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(client_mutex);
  return installed_client;
}

}  // namespace

std::shared_ptr<Client> set_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(client_mutex);
  std::swap(installed_client, client);
  return client;
}

void offer_log_record(const log::Record& record) {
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
