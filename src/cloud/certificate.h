#pragma once
// Reading a certificate text into the host names it covers and its expiry date, and
// normalising the date texts of the key manager. Pure; never fail.

#include <string>
#include <string_view>

namespace halvane::cloud {

struct CertificateSummary {
  std::string names;   // subjectAltName dNSNames (else subject commonNames), joined with ", "
  std::string expiry;  // notAfter's calendar date as encoded, "YYYY-MM-DD"
};

// The first PEM block of `text` as an X.509 certificate; two empty texts when there is
// no readable certificate.
CertificateSummary read_certificate_summary(std::string_view text);

// "YYYY-MM-DD…" keeps its first ten characters; "2025-July-4" becomes "2025-07-04";
// anything else comes back trimmed.
std::string normalize_cert_date(std::string_view text);

}  // namespace halvane::cloud
