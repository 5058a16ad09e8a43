#pragma once
// The gateway device identity: an Ed25519 key pair kept in
// <local app data>/vyr-halvane/device-identity.json, and the signed `device` block of
// every connect request.
//
// The private key is the 83-byte PKCS#8 version 2 document (seed and public key), built
// and parsed here by hand: OpenSSL 3.0 refuses the public-key field of that form. At
// rest it is sealed with the data-protection stand-in (platform/data_protection.h);
// a file holding the plain base64 document is read too and written back sealed.
//
// load_or_create_device_identity blocks (file I/O, data protection): call it on the
// blocking pool. Loading and creating are serialised in the process by a mutex and
// across processes by an advisory lock file beside the identity, so concurrent first
// uses end with one identity; the file is written atomically (0600, folder 0700).
// A missing file, or one whose content is not a usable identity, is replaced by a new
// identity (a new device for the gateway); write failures are ignored and the new
// identity is used all the same. A file that exists but cannot be read (an I/O or
// permission error) fails the load instead: replacing it would force a new pairing
// over what may be a passing fault.

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::connector {

struct DeviceIdentity {
  std::uint32_t version = 1;
  std::string device_id;              // hex SHA-256 of the raw public key
  std::string private_key_pkcs8_b64;  // as stored (sealed or plain)
  std::string public_key_raw_b64url;
  std::uint64_t created_at_ms = 0;
  std::vector<std::uint8_t> seed;  // the 32-byte private seed, checked at load
};

std::filesystem::path device_identity_path();
core::Result<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& path);

// The 83-byte document for a seed and its public key; and the reverse, which accepts
// only that form and only when the public key is the one derived from the seed.
std::vector<std::uint8_t> build_pkcs8_v2(const std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& pub);
std::optional<std::vector<std::uint8_t>> parse_pkcs8_v2(const std::vector<std::uint8_t>& document);

struct ChallengeNonce {
  std::string nonce;
  std::optional<std::uint64_t> ts;
};
std::optional<ChallengeNonce> extract_challenge_nonce(std::string_view text);

struct SignParams {
  std::string token;  // the token that authenticates the connect request
  std::string platform = "windows";
  std::string nonce;
  std::vector<std::string> scopes;
  std::string client_id = "node-host";
  std::string client_mode = "node";
  std::string role = "node";
  std::optional<std::uint64_t> signed_at;  // the challenge time; none: now
};

// "v3|device|client|mode|role|scopes|signedAt|token|nonce|platform|"
std::string v3_payload(const std::string& device_id, const SignParams& p, std::uint64_t signed_at);

// The device block {id, publicKey, signature, signedAt, nonce}.
nlohmann::json sign_connect_payload(const DeviceIdentity& identity, const SignParams& params);

struct PreparedGatewayConnect {
  std::string display_name;
  std::string device_id;
  std::string platform;
  std::vector<std::string> scopes;
  nlohmann::json auth;    // {deviceToken} or {token}
  nlohmann::json device;  // the device block
};

// The device token when it is not blank (untrimmed), else the gateway token, signs and
// authenticates.
PreparedGatewayConnect sign_connect_payload_with_scopes(const DeviceIdentity& identity,
                                                        const std::string& gateway_token, SignParams params,
                                                        const std::optional<std::string>& device_token,
                                                        const std::string& display_name);

// auth, device, displayName, deviceId, platform, scopes in that order.
nlohmann::ordered_json prepared_connect_json(const PreparedGatewayConnect& p);

std::uint64_t now_ms();

}  // namespace halvane::connector
