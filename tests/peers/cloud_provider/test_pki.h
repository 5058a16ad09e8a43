#pragma once
// A throwaway certificate authority made at test start, the wildcard server
// certificate the fake provider presents, and certificate fixtures for key-manager
// payloads. Keys are P-256, made fresh in memory per process; nothing is written to disk.

#include <string>
#include <vector>

namespace halvane::peers {

struct CertificateFixture {
  std::vector<std::string> dns_names;  // subjectAltName dNSName entries, in order
  std::vector<std::string> common_names;  // subject commonName attributes (UTF8String)
  // notAfter as an ASN.1 time text: 13 characters (YYMMDDHHMMSSZ) give UTCTime, 15
  // (YYYYMMDDHHMMSSZ) GeneralizedTime.
  std::string not_after = "301231235959Z";
};

class TestPki {
 public:
  // A CA and a server certificate for `server_names` (wildcards allowed).
  explicit TestPki(const std::vector<std::string>& server_names);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

  // A certificate issued by the test CA, as PEM text or DER bytes.
  std::string issue_pem(const CertificateFixture& f) const;
  std::string issue_der(const CertificateFixture& f) const;

 private:
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
  std::string ca_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace halvane::peers
