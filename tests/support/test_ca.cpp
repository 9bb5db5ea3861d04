/*
 * Builds a small certificate chain with OpenSSL and writes it out for TLS tests. A self-signed CA
 * is made first, and its certificate and key then issue the server's certificate. Each OpenSSL
 * step goes through check, which turns a failure into an exception, and the TestCa constructor
 * catches it and stores its text. Callers therefore have to look at ok before they use the files.
 */
#include "support/test_ca.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/utf8_path.hpp"

namespace quilltap::testing_support {
namespace {

// The free function is part of the type, so the deleter holds no state. unique_ptr does not call
// it for a null pointer, so a failed creation can be wrapped first and checked afterwards.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;

// What OpenSSL said last, for the failure's message.
std::string openssl_error(const std::string& step) {
  char text[256] = {0};
  // The _n form cuts a long message to the buffer's size and ends it with a null character.
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return step + ": " + text;
}

void check(bool done, const std::string& step) {
  if (!done) {
    throw std::runtime_error(openssl_error(step));
  }
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// Builds the extension from OpenSSL's configuration text, such as "critical,CA:TRUE". The context
// supplies both certificates because "hash" is computed from the subject's key and "keyid:always"
// is read from the issuer.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // No configuration database is behind the context, so a value has to be complete in itself and
  // cannot refer to a section.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed here, and before the check, whose exception
  // would otherwise leak it.
  X509_EXTENSION_free(extension);
  check(added, "add extension");
}

// A certificate for `name` with `key`, valid from an hour ago for two days, signed by
// `issuer_key` (itself when `issuer` is null).
Certificate make_certificate(const char* name, long serial, EVP_PKEY* key, X509* issuer,
                             EVP_PKEY* issuer_key,
                             const std::vector<std::pair<int, const char*>>& extensions) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* c = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  // Offsets are seconds from now. The start lies 3600 seconds back, so a peer whose clock is
  // slightly behind still finds the certificate valid; the end is 2 * 24 * 3600 = 172800 seconds
  // ahead.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 2L * 24 * 3600) != nullptr, "not after");
  // The certificate takes its own reference to the key, so the caller's Key still frees its own.
  // This has to come before the extensions, since "hash" needs the public key.
  check(X509_set_pubkey(c, key) == 1, "public key");
  // Points into the certificate, which keeps ownership, so it is not freed here.
  X509_NAME* subject = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0) == 1,
        "subject");
  // The name is copied. A self-signed certificate takes its own subject, which therefore has to be
  // filled in first.
  check(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1,
        "issuer");
  for (const auto& [nid, value] : extensions) {
    add_extension(c, issuer != nullptr ? issuer : c, nid, value);
  }
  // The signature covers all the fields above, so it comes last. X509_sign returns the signature's
  // length, hence the test for more than 0 instead of 1.
  check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "sign");
  return certificate;
}

// Opens the file, lets the callback write one PEM object, and closes the file when the BIO is
// freed. The callback returns 1 for success, as the PEM_write_bio functions do.
void write_pem(const std::filesystem::path& path, const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, Freer<BIO, BIO_free_all>> out(
      BIO_new_file(platform::path_to_utf8(path).c_str(), "wb"));
  check(out != nullptr, "open " + platform::path_to_utf8(path));
  check(write(out.get()) == 1, "write " + platform::path_to_utf8(path));
}

}  // namespace

TestCa::TestCa(const TempDir& dir) {
  // The paths are set before any step can fail, so they are filled in even when ok stays false.
  ca = dir.path() / "ca.pem";
  files = TlsFiles{dir.path() / "server.pem", dir.path() / "server.key"};
  try {
    const Key ca_key = new_key();
    const Certificate ca_certificate =
        make_certificate("QuillTap Test CA", 1, ca_key.get(), nullptr, ca_key.get(),
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
    const Key server_key = new_key();
    const Certificate server_certificate =
        make_certificate("127.0.0.1", 2, server_key.get(), ca_certificate.get(), ca_key.get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                          {NID_authority_key_identifier, "keyid:always"}});
    write_pem(ca, [&](BIO* out) { return PEM_write_bio_X509(out, ca_certificate.get()); });
    write_pem(files.certificate,
              [&](BIO* out) { return PEM_write_bio_X509(out, server_certificate.get()); });
    // The null cipher writes the private key unencrypted, so a server can load it without a
    // password.
    write_pem(files.key, [&](BIO* out) {
      return PEM_write_bio_PrivateKey(out, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    // Reached after all three files are written, so a true value means the whole set exists.
    ok = true;
  } catch (const std::exception& e) {
    output = e.what();
  }
}

}  // namespace quilltap::testing_support
