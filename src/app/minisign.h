#pragma once
// Minisign signatures, checked with OpenSSL's Ed25519.
//
// Both texts come in the release process's doubly-encoded form: the Base64 encoding of
// the text that minisign writes.
//  - Public key text: an untrusted comment line, then the Base64 of "Ed", the 8-byte
//    key id and the 32-byte Ed25519 key.
//  - Signature text: an untrusted comment line; the Base64 of the algorithm ("Ed":
//    the signature covers the bytes themselves, minisign's legacy form; "ED": it covers
//    their BLAKE2b-512 digest), the signer's 8-byte key id and the 64-byte signature; a
//    "trusted comment: " line; the Base64 of the 64-byte global signature over the
//    signature bytes followed by the trusted comment.
// A signature verifies only when its key id is the public key's, the signature covers
// the bytes and the global signature covers the trusted comment.
//
// Pure and thread-safe. Failure texts are short English descriptions of the cause.

#include "core/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvane::app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id);

core::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view encoded);

core::Result<void> verify_minisign_signature(const MinisignPublicKey& key, std::string_view encoded_signature,
                                             std::span<const std::uint8_t> data);

using Blake2b512Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 over data given in pieces: what a prehashed signature covers, computed
// while a package is received.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const std::uint8_t> piece);
  // Once, after the last piece; fails only when OpenSSL lacks the algorithm.
  core::Result<Blake2b512Digest> finish();

 private:
  void* ctx_;  // EVP_MD_CTX*
  bool usable_;
};

// The same check for data whose BLAKE2b-512 digest is already known: a prehashed
// signature is checked against `digest` alone; `data` is read only for a legacy
// signature, which covers the bytes themselves.
core::Result<void> verify_minisign_signature(const MinisignPublicKey& key, std::string_view encoded_signature,
                                             const Blake2b512Digest& digest, std::span<const std::uint8_t> data);

// Strict standard Base64 with padding; surrounding ASCII white space is ignored.
core::Result<std::string> decode_base64(std::string_view text);

}  // namespace halvane::app
