/*
 * Turns private key text into a fingerprint by finding a public key blob and hashing it. A PuTTY
 * file is settled by its own public blob alone, with or without a result. For other text the clear
 * OpenSSH header is tried first, and whatever fails there falls through to the full decode. Each
 * path ends in format_sha256_fingerprint, which checks the blob before hashing.
 */
#include "store/fingerprints.h"

#include "core/base64.h"
#include "core/white_space.h"
#include "keys/ppk.h"
#include "keys/private_key.h"

#include <openssl/sha.h>

#include <vector>

namespace halvane::store {

namespace {

// Reads four bytes, most significant first; the caller checks that they are there.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The first public key of an OpenSSH key file's clear header, when it reads.
std::optional<std::vector<std::uint8_t>> openssh_public_blob(std::string_view text) {
  const std::string body = keys::extract_openssh_key_body(text);
  if (body.empty()) return std::nullopt;
  auto decoded = core::base64_decode(body);
  if (!decoded) return std::nullopt;
  const std::vector<std::uint8_t>& b = *decoded;
  // The length is given because the magic ends in a NUL: 14 letters and that byte make 15.
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (b.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), b.begin())) return std::nullopt;
  std::size_t at = kMagic.size();
  // Reads a string with a 4-byte length and gives its offset and size. `pos` moves only on success
  // and stays within `b`, so the subtractions cannot wrap, while a sum with a huge length could.
  const auto string_at = [&](std::size_t& pos) -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (b.size() - pos < 4) return std::nullopt;
    const std::size_t n = be32(b.data() + pos);
    if (b.size() - pos - 4 < n) return std::nullopt;
    std::pair<std::size_t, std::size_t> s{pos + 4, n};
    pos += 4 + n;
    return s;
  };
  for (int i = 0; i < 3; ++i)  // cipher, key derivation and its options
    if (!string_at(at)) return std::nullopt;
  // The key count; a file with no keys has no blob to read.
  if (b.size() - at < 4 || be32(b.data() + at) == 0) return std::nullopt;
  at += 4;
  auto key = string_at(at);
  if (!key) return std::nullopt;
  return std::vector<std::uint8_t>(b.begin() + static_cast<long>(key->first),
                                   b.begin() + static_cast<long>(key->first + key->second));
}

}  // namespace

std::optional<std::string> format_sha256_fingerprint(std::span<const std::uint8_t> blob) {
  if (blob.size() < 4) return std::nullopt;
  const std::size_t name_len = be32(blob.data());
  // Something must follow the name: "ssh-rsa" alone is 4 + 7 = 11 bytes and is refused.
  if (blob.size() - 4 < name_len || blob.size() - 4 == name_len) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(blob.data() + 4), name_len);
  std::vector<std::uint8_t> rewritten;
  std::span<const std::uint8_t> hashed = blob;
  if (name.size() >= 9 && name.starts_with("rsa-sha2-")) {
    // 0, 0, 0, 7 is the length of "ssh-rsa". For "rsa-sha2-256" the copy resumes at byte 4 + 12 =
    // 16, so the key fields stay as they were.
    rewritten = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
    rewritten.insert(rewritten.end(), blob.begin() + 4 + static_cast<long>(name_len), blob.end());
    hashed = rewritten;
  }
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(hashed.data(), hashed.size(), digest);
  return "SHA256:" + core::base64_encode(digest, core::Base64Alphabet::Standard, false);
}

std::optional<std::string> derive_public_key_info(std::string_view text, std::optional<std::string_view> passphrase) {
  if (passphrase && passphrase->empty()) passphrase.reset();
  const std::string_view start = core::trim_white_space_start(text);
  if (start.size() >= keys::kPpkPrefix.size() && start.starts_with(keys::kPpkPrefix)) {
    auto ppk = keys::parse_ppk(text);
    if (!ppk || ppk->public_blob.empty()) return std::nullopt;
    return format_sha256_fingerprint(ppk->public_blob);
  }
  if (auto blob = openssh_public_blob(text)) {
    if (auto fp = format_sha256_fingerprint(*blob)) return fp;
  }
  auto key = keys::decode_private_key(text, passphrase);
  if (!key) return std::nullopt;
  auto blob = key->public_blob();
  if (!blob) return std::nullopt;
  return format_sha256_fingerprint(*blob);
}

}  // namespace halvane::store
