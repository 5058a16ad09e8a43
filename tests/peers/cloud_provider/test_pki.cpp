/*
 * Builds X.509 certificates in memory with OpenSSL. The constructor makes a self-signed CA, signs
 * one server certificate with it, and keeps the CA key and certificate behind untyped pointers so
 * that issue_pem and issue_der can sign more later. Each certificate starts in new_cert, gets its
 * issuer name and extensions from the caller, and is signed last, because the signature covers
 * everything set before it.
 */
#include "peers/cloud_provider/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace halvane::peers {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

// Builds one extension from OpenSSL's configuration text. The context supplies the certificates
// that "hash" and "keyid" read: the first hashes the subject's public key, the second copies the
// issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, appended at the end, so the local extension is freed
  // afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer name; the caller owns it.
X509* new_cert(EVP_PKEY* key, const std::vector<std::string>& common_names, const std::string& not_after) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the serial below 2^127, so its DER integer needs no extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Starting an hour back tolerates a verifier whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  if (not_after.empty()) {
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 2);
  } else {
    ASN1_TIME* t = ASN1_TIME_new();
    check(ASN1_TIME_set_string(t, not_after.c_str()) == 1, "notAfter text");
    X509_set1_notAfter(x, t);
    ASN1_TIME_free(t);
  }
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Halvane Tests"), -1,
                             -1, 0);
  // Each name becomes a separate attribute, in list order; an empty list leaves only the
  // organisation in the subject.
  for (const auto& cn : common_names)
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

std::string to_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// For {"a.example", "*.b.example"} this gives "DNS:a.example,DNS:*.b.example".
std::string san_text(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ",";
    s += "DNS:" + n;
  }
  return s;
}

}  // namespace

TestPki::TestPki(const std::vector<std::string>& server_names) {
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, {"Halvane Test CA"}, "");
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate is built, whose "keyid" extension copies this
  // identifier.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "CA signature");
  // The members own both objects from here on; the destructor frees them.
  ca_key_ = ca_key;
  ca_cert_ = ca;
  ca_pem_ = to_pem(ca);

  EVP_PKEY* key = new_key();
  X509* leaf = new_cert(key, {server_names.empty() ? std::string("localhost") : server_names.front()}, "");
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid");
  add_ext(leaf, ca, NID_subject_alt_name, san_text(server_names));
  check(X509_sign(leaf, ca_key, EVP_sha256()) > 0, "server signature");
  server_cert_pem_ = to_pem(leaf);
  server_key_pem_ = key_pem(key);
  X509_free(leaf);
  EVP_PKEY_free(key);
}

TestPki::~TestPki() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

namespace {

// The private key is dropped after signing, so the result can be parsed and verified but not
// served. An empty DNS list leaves out the subjectAltName extension altogether.
X509* issue(const CertificateFixture& f, X509* ca, EVP_PKEY* ca_key) {
  EVP_PKEY* key = new_key();
  X509* x = new_cert(key, f.common_names, f.not_after);
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  if (!f.dns_names.empty()) add_ext(x, ca, NID_subject_alt_name, san_text(f.dns_names));
  check(X509_sign(x, ca_key, EVP_sha256()) > 0, "fixture signature");
  EVP_PKEY_free(key);
  return x;
}

}  // namespace

std::string TestPki::issue_pem(const CertificateFixture& f) const {
  X509* x = issue(f, static_cast<X509*>(ca_cert_), static_cast<EVP_PKEY*>(ca_key_));
  std::string s = to_pem(x);
  X509_free(x);
  return s;
}

std::string TestPki::issue_der(const CertificateFixture& f) const {
  X509* x = issue(f, static_cast<X509*>(ca_cert_), static_cast<EVP_PKEY*>(ca_key_));
  unsigned char* buf = nullptr;
  // Given a null buffer, OpenSSL allocates one of the right size, which must go back through
  // OPENSSL_free.
  int n = i2d_X509(x, &buf);
  std::string s(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  X509_free(x);
  return s;
}

}  // namespace halvane::peers
