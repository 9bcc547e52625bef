// A certificate authority made at run time for tests, with one server certificate for the local
// endpoint. Tests trust it by pointing SSL_CERT_FILE at ca_file(); verification stays on.
#pragma once

#include <string>
#include <vector>

namespace oak::testing {

class TestCertificateAuthority {
 public:
  // Names of the default server certificate: the endpoint's address and "localhost".
  static std::vector<std::string> default_server_names() {
    return {"IP:127.0.0.1", "DNS:localhost"};
  }

  // Makes a new authority (an EC P-256 key and a self-signed X.509 v3 certificate with
  // basicConstraints CA:TRUE) and one server certificate signed by it, whose subjectAltName
  // holds `server_names` in OpenSSL's notation ("IP:...", "DNS:..."), and writes them as PEM
  // files into `directory`, which is created when missing: ca.pem, server.pem and
  // server-key.pem (mode 0600). The authority's own key stays in memory and is dropped with the
  // object, so nothing else can be signed by it. Each object is a new authority, unrelated to
  // every other: a second one in another folder serves as the "untrusted" certificate. Both
  // certificates are valid from an hour ago until 30 days from now.
  // Throws std::runtime_error naming the failed call.
  explicit TestCertificateAuthority(std::string directory,
                                    std::vector<std::string> server_names = default_server_names());

  // The authority's certificate, the one file to trust.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_certificate_file() const { return server_certificate_file_; }
  const std::string& server_key_file() const { return server_key_file_; }

 private:
  std::string ca_file_;
  std::string server_certificate_file_;
  std::string server_key_file_;
};

}  // namespace oak::testing
