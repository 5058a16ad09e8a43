#pragma once
// Fetches an RDP server's certificate fingerprint before anything of the operator's is
// sent: the X.224 connection request asks for TLS (or TLS with CredSSP), the TLS
// handshake runs without verifying anything, the certificate is read and the connection
// dropped. No credentials or client data ever leave.

#include "core/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace halvane::agent {

inline constexpr const char* kProbeTimedOutText = "Certificate probe timed out; no credentials sent";
inline constexpr std::chrono::seconds kProbeLimit{10};

// 64 lower-case hex digits of SHA-256 over the certificate's DER form, or the failure
// ("TCP connection failed: …", "RDP negotiation failed: …", "TLS upgrade failed: …",
// kProbeTimedOutText after `limit`).
boost::asio::awaitable<core::Result<std::string>> probe_rdp_certificate(std::string host, std::uint16_t port,
                                                                        std::chrono::milliseconds limit = kProbeLimit);

}  // namespace halvane::agent
