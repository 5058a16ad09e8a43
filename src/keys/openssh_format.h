#pragma once
// Writing the unencrypted OpenSSH private-key text ("openssh-key-v1", cipher and key
// derivation "none", one key), which the SSH library's decoder reads. Internal to the
// key library: PuTTY keys and PKCS#8 Ed25519 keys reach libssh in this form.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvane::keys {

// `key_fields` are the algorithm's private-section fields, each with its length
// prefix (RSA: n e d iqmp p q; Ed25519: public key, private+public; ECDSA: curve,
// point, private value). The check integers are 0; the section is padded 1, 2, 3, ...
// to a multiple of 8. Lines of 70 base64 characters. The answer holds the private key
// in clear: the caller wipes it.
std::string write_openssh_private_key(std::string_view algorithm, std::span<const std::uint8_t> public_blob,
                                      std::span<const std::uint8_t> key_fields, std::string_view comment);

}  // namespace halvane::keys
