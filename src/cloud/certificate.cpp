/*
 * Extracts host names and an expiry date from PEM text, and rewrites loose date texts as
 * "YYYY-MM-DD". For a certificate, the first PEM block is decoded to DER and parsed by OpenSSL,
 * then the alternative names are read, with the common names as a fallback. Text that cannot be
 * decoded or parsed ends in empty strings, not in an error. The date rewriting is separate and
 * works on the text alone, returning it trimmed when no known form matches.
 */
#include "cloud/certificate.h"

#include "core/base64.h"
#include "core/text.h"
#include "core/white_space.h"

#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvane::cloud {

namespace {

// Standard alphabet with "=" padding, nothing else allowed.
std::optional<std::string> decode_base64(std::string_view s) {
  auto bytes = core::base64_decode(s);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Text before the first BEGIN line is skipped, and a block without an END line gives nothing.
// Labels are not compared, so the first block is used whatever its kind.
std::optional<std::string> first_pem_block(std::string_view text) {
  bool inside = false;
  std::string joined;
  std::size_t pos = 0;
  // pos may equal the size after a final newline; substr then yields an empty last line and the
  // loop ends at the npos check.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!inside) {
      if (line.starts_with("-----BEGIN ")) inside = true;
    } else {
      if (line.starts_with("-----END ")) return decode_base64(joined);
      // The decoder accepts no white space, so line ends such as the "\r" of CRLF text have to go
      // before the lines are joined.
      joined.append(core::trim_ascii_end(line));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// Keeps the names in the order they were first seen; the comparison is exact, including case.
void add_unique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

std::vector<std::string> dns_names(X509* cert) {
  std::vector<std::string> names;
  int pos = -1;
  // The search starts after the given index, so -1 begins at the first extension and passing the
  // last hit finds the next one.
  while ((pos = X509_get_ext_by_NID(cert, NID_subject_alt_name, pos)) >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert, pos);
    // The decoded list is a new object owned here and freed below; the names are copied out before
    // that.
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    if (!gens) continue;
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      // The length is passed explicitly because ASN.1 strings may contain zero bytes.
      add_unique(names, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<std::size_t>(ASN1_STRING_length(s))));
    }
    GENERAL_NAMES_free(gens);
  }
  return names;
}

std::vector<std::string> common_names(X509* cert) {
  std::vector<std::string> names;
  const X509_NAME* subject = X509_get_subject_name(cert);
  int pos = -1;
  while ((pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos));
    int type = ASN1_STRING_type(s);
    // Only types whose bytes can be taken directly as UTF-8 or ASCII pass. A BMPString, with two
    // bytes per character, is skipped.
    if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
        type != V_ASN1_NUMERICSTRING)
      continue;
    std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                  static_cast<std::size_t>(ASN1_STRING_length(s)));
    if (!core::is_valid_utf8(v)) continue;
    add_unique(names, std::move(v));
  }
  return names;
}

// Reads n decimal digits from position `at`, or gives -1 when the text is too short or holds
// another character. For "250704", digits(s, 2, 2) is 7. Callers ask for at most four digits, so v
// cannot overflow.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// UTCTime "250704120000Z" and GeneralizedTime "20250704120000Z" both give "2025-07-04"; the time
// of day is not read.
std::string expiry_date(const ASN1_TIME* t) {
  if (!t) return {};
  std::string_view s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<std::size_t>(ASN1_STRING_length(t)));
  int year, month, day;
  if (ASN1_STRING_type(t) == V_ASN1_UTCTIME) {
    int yy = digits(s, 0, 2);
    month = digits(s, 2, 2);
    day = digits(s, 4, 2);
    // Must come before the century is added: -1 would turn into 1999 and slip past the check
    // below.
    if (yy < 0) return {};
    year = yy < 50 ? 2000 + yy : 1900 + yy;  // RFC 5280 4.1.2.5.1
  } else {
    year = digits(s, 0, 4);
    month = digits(s, 4, 2);
    day = digits(s, 6, 2);
  }
  if (year < 0 || month < 0 || day < 0) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

// Rust-style integer texts: an optional sign ("+" only when unsigned) and digits.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  bool neg = false;
  // For an unsigned type a "-" is left in place and then fails the digit check.
  if (!s.empty() && (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-'))) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping just above the 32-bit range keeps the next v * 10 far within long long, however
    // many digits follow.
    if (v > 0xFFFFFFFFLL + 1) return std::nullopt;
  }
  if (neg) v = -v;
  // Checked after the sign is applied, so -2147483648 still fits a 32-bit signed type.
  if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
      v > static_cast<long long>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

CertificateSummary read_certificate_summary(std::string_view text) {
  auto der = first_pem_block(text);
  if (!der) return {};
  // d2i_X509 advances the pointer it is given, so it gets a separate variable. The bytes belong to
  // `der`, which must live through the call.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!cert) return {};
  CertificateSummary out;
  auto names = dns_names(cert);
  if (names.empty()) names = common_names(cert);
  out.names = join(names);
  // The time is borrowed from the certificate, so it has to be turned into text before X509_free.
  out.expiry = expiry_date(X509_get0_notAfter(cert));
  X509_free(cert);
  return out;
}

std::string normalize_cert_date(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first and keeps the indexes in range. Only the digit pattern is checked;
  // "2025-07-04T12:00:00Z" gives "2025-07-04".
  if (t.size() >= 10 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) && t[4] == '-' &&
      is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) && is_digit(t[9]))
    return std::string(t.substr(0, 10));
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    auto dash = t.find('-', pos);
    parts.push_back(t.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  // For "2025-July-4" the parts are "2025", "July" and "4"; "july" is at index 6, so the month is
  // 7 and the result "2025-07-04". Lower-casing lets "JULY" match too, but a short form such as
  // "Jul" is not in the table and falls through to the trimmed text.
  if (parts.size() == 3) {
    static constexpr std::array<std::string_view, 12> kMonths{"january", "february", "march",     "april",
                                                              "may",     "june",     "july",      "august",
                                                              "september", "october", "november", "december"};
    auto year = parse_int<std::int32_t>(parts[0]);
    auto day = parse_int<std::uint32_t>(parts[2]);
    std::string month_name = core::unicode_lower(parts[1]);
    auto it = std::find(kMonths.begin(), kMonths.end(), month_name);
    if (year && day && it != kMonths.end())
      return fmt::format("{:04}-{:02}-{:02}", *year, static_cast<int>(it - kMonths.begin()) + 1, *day);
  }
  return std::string(t);
}

}  // namespace halvane::cloud
