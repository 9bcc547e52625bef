/*
 * Builds a certificate authority and a server certificate in memory with OpenSSL, then writes them
 * as PEM files. The constructor drives everything: it makes a key, fills in an unsigned
 * certificate, adds the extensions and signs last, first for the authority and then for the
 * server, whose issuer name and signature come from the authority. OpenSSL objects are held by
 * owning pointers, so the exceptions thrown on failure leak nothing.
 */
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/fd.h"

namespace oak::testing {
namespace {

// One deleter with an overload per type, so that each pointer is released by its matching OpenSSL
// function.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// Throws with the call's name and the reason OpenSSL recorded for the failure.
[[noreturn]] void throw_openssl_error(std::string_view call) {
  std::string message = std::string(call) + " failed";
  // Takes the oldest queued error; with an empty queue the message names just the call.
  if (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  // Drops the remaining entries, so that a later failure does not report a stale reason.
  ERR_clear_error();
  throw std::runtime_error(message);
}

// For calls that signal failure by zero or a negative number. Success need not be 1: X509_sign
// returns the signature's size.
void check(int result, std::string_view call) {
  if (result <= 0) throw_openssl_error(call);
}

OpenSslPtr<EVP_PKEY> new_key() {
  OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) throw_openssl_error("EVP_EC_gen");
  return key;
}

// A random positive 63-bit serial number, so that two authorities never share one.
void set_random_serial(X509* certificate) {
  unsigned char bytes[8];
  check(RAND_bytes(bytes, sizeof bytes), "RAND_bytes");
  // Clearing the top bit keeps the number within 63 bits, and setting the lowest bit of this
  // leading byte rules out zero. A first byte of 0x80 becomes 0x01, and 0xff becomes 0x7f.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  OpenSslPtr<BIGNUM> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial) throw_openssl_error("BN_bin2bn");
  // Writes into the serial number that the certificate already owns. Failure is a null pointer, so
  // check() does not apply.
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate))) {
    throw_openssl_error("BN_to_ASN1_INTEGER");
  }
}

// The context lets values such as "hash" and "keyid" read the keys and extensions of both
// certificates. The subject's public key must therefore be set before this is called.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  OpenSslPtr<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension) throw_openssl_error("X509V3_EXT_conf_nid");
  // Position -1 appends. The certificate takes a copy, so the local extension is still freed here.
  check(X509_add_ext(certificate, extension.get(), -1), "X509_add_ext");
}

// A v3 certificate for `key` named `common_name`, not yet signed. With no issuer it is its own.
OpenSslPtr<X509> new_certificate(EVP_PKEY* key, const std::string& common_name,
                                 X509* issuer = nullptr) {
  OpenSslPtr<X509> certificate(X509_new());
  if (!certificate) throw_openssl_error("X509_new");
  check(X509_set_version(certificate.get(), X509_VERSION_3), "X509_set_version");
  set_random_serial(certificate.get());
  // An hour of slack keeps the certificate valid on a machine whose clock is a little behind.
  if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60 * 60) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 60 * 60)) {
    throw_openssl_error("X509_gmtime_adj");
  }
  check(X509_set_pubkey(certificate.get(), key), "X509_set_pubkey");
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  // The first -1 has OpenSSL measure the text, the second appends the entry, and 0 starts a new
  // name component.
  check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("oak_watchdog tests"), -1,
                                   -1, 0),
        "X509_NAME_add_entry_by_txt");
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0),
        "X509_NAME_add_entry_by_txt");
  // The name is copied as it stands, so a self-issued certificate needs its subject complete by
  // now.
  check(X509_set_issuer_name(certificate.get(),
                             X509_get_subject_name(issuer ? issuer : certificate.get())),
        "X509_set_issuer_name");
  return certificate;
}

// `write` fills a memory BIO. The text is copied out before returning because `data` points into
// the BIO's own buffer.
std::string pem_of(const auto& write) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio) throw_openssl_error("BIO_new");
  write(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* certificate) {
  return pem_of(
      [&](BIO* bio) { check(PEM_write_bio_X509(bio, certificate), "PEM_write_bio_X509"); });
}

// With no cipher given the key is written unencrypted, so it loads without a passphrase.
std::string key_pem(EVP_PKEY* key) {
  return pem_of([&](BIO* bio) {
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM_write_bio_PrivateKey");
  });
}

void write_file_with_mode(const std::string& path, std::string_view content, mode_t mode) {
  // Passing the mode here means a new key file never exists with wider access, and the content
  // follows only after fchmod.
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.valid()) throw std::runtime_error("cannot create " + path + ": " + errno_text(errno));
  // An older file of the same name keeps its mode through O_CREAT; a key must not stay readable.
  if (fchmod(file.get(), mode) != 0) {
    throw std::runtime_error("cannot set the mode of " + path + ": " + errno_text(errno));
  }
  if (auto written = write_all(file.get(), content); !written) {
    throw std::runtime_error("cannot write " + path + ": " + written.error().full_form());
  }
  // Closing can be the first call to report a failed write, so its result counts too.
  if (const int code = file.close(); code != 0) {
    throw std::runtime_error("cannot write " + path + ": " + errno_text(code));
  }
}

std::string random_tag() {
  unsigned char bytes[4];
  check(RAND_bytes(bytes, sizeof bytes), "RAND_bytes");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string tag;
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xa3 adds "a3", and four bytes make eight digits.
    tag += DIGITS[byte >> 4];
    tag += DIGITS[byte & 0x0f];
  }
  return tag;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ",") + part;
  return joined;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(std::string directory,
                                                   std::vector<std::string> server_names)
    : ca_file_(directory + "/ca.pem"),
      server_certificate_file_(directory + "/server.pem"),
      server_key_file_(directory + "/server-key.pem") {
  if (server_names.empty()) throw std::invalid_argument("a server certificate needs a name");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw std::runtime_error("cannot create " + directory + ": " + error.message());

  // A local of the constructor: it signs both certificates and is freed on return, never written
  // to disk.
  const OpenSslPtr<EVP_PKEY> ca_key = new_key();
  // A random tag in the name keeps two authorities of one test run apart, also for a verifier
  // that looks issuers up by name.
  OpenSslPtr<X509> ca = new_certificate(ca_key.get(), "oak_watchdog test CA " + random_tag());
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built, whose authority key identifier is copied from
  // this one.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so any added after this would make it invalid.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), "X509_sign");

  const OpenSslPtr<EVP_PKEY> server_key = new_key();
  OpenSslPtr<X509> server = new_certificate(server_key.get(), "oak_watchdog test server", ca.get());
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients match the host against these names, not against the common name.
  add_extension(server.get(), ca.get(), NID_subject_alt_name, join(server_names));
  add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer's key identifier cannot be obtained, instead of leaving
  // it out.
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()), "X509_sign");

  // Nothing is written until both certificates are signed, so an OpenSSL failure up to then leaves
  // existing files as they were.
  write_file_with_mode(ca_file_, certificate_pem(ca.get()), 0644);
  write_file_with_mode(server_certificate_file_, certificate_pem(server.get()), 0644);
  write_file_with_mode(server_key_file_, key_pem(server_key.get()), 0600);
}

}  // namespace oak::testing
