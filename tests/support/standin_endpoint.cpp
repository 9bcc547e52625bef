// A local HTTPS tracking endpoint for the demonstration: it prints every request it receives.
//
//   oak_standin_endpoint --dir DIR [--status N]
//
// Makes a new certificate authority and server certificate in DIR (DIR/ca.pem is the one to
// trust, e.g. through SSL_CERT_FILE), listens on 127.0.0.1 with an ephemeral port, and writes
// the base URL into DIR/url once it listens. Every request is answered with status N (default
// 200) and printed to standard output: the request line, the headers (the authorization value
// redacted) and the body, pretty-printed when it is JSON. Runs until SIGTERM or SIGINT. A bad
// command line exits with status 64, a failure to start with status 1.
#include <signal.h>
#include <stdio.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug_text.h"
#include "tests/support/https_endpoint.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace {

constexpr int USAGE_ERROR = 64;

struct Options {
  std::string directory;
  int status = 200;
};

std::optional<int> parse_status(std::string_view text) {
  int status = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (error != std::errc() || end != text.data() + text.size() || status < 200 || status > 999) {
    return std::nullopt;
  }
  return status;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 == argc) return std::nullopt;
    const char* value = argv[++i];
    if (name == "--dir") {
      options.directory = value;
    } else if (name == "--status") {
      const std::optional<int> status = parse_status(value);
      if (!status) return std::nullopt;
      options.status = *status;
    } else {
      return std::nullopt;
    }
  }
  if (options.directory.empty()) return std::nullopt;
  return options;
}

std::string describe(const oak::testing::HttpRequest& request) {
  std::string text = request.method + " " + request.target + " " + request.version + "\n";
  for (const auto& [name, value] : request.headers) {
    // The write key travels in this header; it must not reach a terminal or a log.
    text += name + ": " + (name == "authorization" ? std::string("<redacted>") : value) + "\n";
  }
  if (!request.body.empty()) {
    // In the order received, so that what is printed is what went over the wire.
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
      text += oak::quote_debug(request.body);
    } else {
      text += body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    text += "\n";
  }
  return text + "\n";
}

// Writes `content` to `path` in one step, so that a reader never sees a partial URL.
void publish(const std::string& path, const std::string& content) {
  const std::string partial = path + ".partial";
  oak::testing::write_file(partial, content);
  std::filesystem::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    fprintf(stderr, "usage: oak_standin_endpoint --dir DIR [--status N] (N from 200 to 999)\n");
    return USAGE_ERROR;
  }

  // Blocked before the server thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    const oak::testing::TestCertificateAuthority certificates(options->directory);
    oak::testing::HttpsEndpoint endpoint(certificates);
    oak::testing::HttpResponse response;
    response.status = options->status;
    endpoint.set_handler([response](const oak::testing::HttpRequest& request) {
      const std::string text = describe(request);
      fwrite(text.data(), 1, text.size(), stdout);
      fflush(stdout);
      return response;
    });
    printf("oak_standin_endpoint listening on %s, answering %d (trust %s)\n\n",
           endpoint.url().c_str(), options->status, certificates.ca_file().c_str());
    fflush(stdout);
    publish(options->directory + "/url", endpoint.url());

    int received = 0;
    sigwait(&stop_signals, &received);
    endpoint.stop();
  } catch (const std::exception& error) {
    fprintf(stderr, "oak_standin_endpoint: %s\n", error.what());
    return 1;
  }
  return 0;
}
