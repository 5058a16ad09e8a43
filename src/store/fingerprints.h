#pragma once
// Fingerprints of SSH public keys as OpenSSH prints them: "SHA256:" and the unpadded
// standard base64 of the SHA-256 of the public key blob (50 characters), derived from
// private key text. Three sources are tried, cheapest first: the clear public key of a
// PuTTY key file, the clear public key in the header of an OpenSSH key file, and only
// then the public half of the fully decoded key (the one step that needs the
// passphrase and may derive keys). Pure; thread-safe; the last step may block.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane::store {

// Nothing when no public key can be had; an empty passphrase counts as none.
std::optional<std::string> derive_public_key_info(std::string_view key_text,
                                                  std::optional<std::string_view> passphrase);

// Nothing for a blob too short to hold its type name and one field. An RSA blob named
// "rsa-sha2-256" or "rsa-sha2-512" is fingerprinted as its "ssh-rsa" form.
std::optional<std::string> format_sha256_fingerprint(std::span<const std::uint8_t> blob);

}  // namespace halvane::store
