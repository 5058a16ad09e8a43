/*
 * Checks data against a minisign public key. Key and signature arrive as Base64 of a whole
 * minisign text that holds further Base64 lines, so both are decoded in two stages. A signature
 * passes only if its key id matches, its Ed25519 signature fits the data or the data's BLAKE2b-512
 * digest, and a second signature fits the first one joined with the trusted comment. Blake2b512
 * computes that digest piece by piece, and a caller that has it already can pass it in to save a
 * second pass over the data.
 */
#include "app/minisign.h"

#include "core/base64.h"
#include "core/text.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace halvane::app {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Trimmed from key and signature texts: spaces, tabs and either line end. A VT or FF
// is kept, and the text then fails to decode.
constexpr std::string_view kLinePadding = " \t\r\n";

// A final line end adds no extra line, but a blank line after it gives an empty entry, which the
// callers strip. The entries are views into text, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Ed25519 does its own hashing, so no digest is named and the message goes in with a single call.
// False stands for a wrong signature as well as for a failure inside the library.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> msg) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

core::Result<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(64);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
    return core::err("BLAKE2b-512 is not available");
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string s;
  for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return s;
}

core::Result<std::string> decode_base64(std::string_view text) {
  auto bytes = core::base64_decode(core::trim_ascii(text, kLinePadding));
  if (!bytes) return core::err(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

core::Result<MinisignPublicKey> decode_minisign_public_key(std::string_view encoded) {
  auto text = decode_base64(encoded);
  if (!text) return core::err("the public key is not Base64: " + text.error());
  auto lines = lines_of(*text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Two lines must remain: a comment, of which only the prefix is checked, and the key.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return core::err("the public key is not a minisign public key text");
  auto raw = decode_base64(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
  // below.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return core::err("the public key is not a minisign Ed25519 key");
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()), usable_(false) {
  usable_ = ctx_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_blake2b512(), nullptr) == 1;
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// A failure sticks: later pieces are ignored, and finish reports an error instead of the digest of
// partial data.
void Blake2b512::update(std::span<const std::uint8_t> piece) {
  if (usable_ && !piece.empty())
    usable_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size()) == 1;
}

core::Result<Blake2b512Digest> Blake2b512::finish() {
  Blake2b512Digest out{};
  unsigned int n = 0;
  if (!usable_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1 || n != 64)
    return core::err("BLAKE2b-512 is not available");
  // The context is spent after the final step, so a second finish fails and later updates do
  // nothing.
  usable_ = false;
  return out;
}

namespace {

// known_digest may be null; otherwise it must be the BLAKE2b-512 digest of this same data. The
// data is needed even then, because the Ed form signs the data itself.
core::Result<void> verify_signature(const MinisignPublicKey& key, std::string_view encoded_signature,
                                    const Blake2b512Digest* known_digest, std::span<const std::uint8_t> data) {
  auto text = decode_base64(encoded_signature);
  if (!text) return core::err("the signature is not Base64: " + text.error());
  auto lines = lines_of(*text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return core::err("the signature is not a minisign signature text");
  auto sig = decode_base64(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return core::err("the signature is not a minisign signature");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return core::err("the trusted comment's signature is malformed");

  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(sig->begin() + 2, 8, key_id.begin());
  auto signature = bytes_of(std::string_view(*sig).substr(10));
  // Compared before any verification, so that a signature by another key gets a message naming
  // both ids instead of a plain mismatch.
  if (key_id != key.key_id)
    return core::err(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                 minisign_key_id_text(key_id), minisign_key_id_text(key.key_id)));

  bool ok = false;
  // The case of the second letter decides what was signed: ED means the 64-byte digest, Ed the
  // whole data.
  if (algorithm == "ED") {
    if (known_digest) {
      ok = ed25519_verify(key.key, signature, *known_digest);
    } else {
      auto digest = blake2b512(data);
      if (!digest) return core::err(digest.error());
      ok = ed25519_verify(key.key, signature, *digest);
    }
  } else if (algorithm == "Ed") {
    ok = ed25519_verify(key.key, signature, data);
  } else {
    return core::err("the signature uses an unknown algorithm");
  }
  if (!ok) return core::err("the signature does not match the package");

  // The second signature covers the 64 signature bytes followed by the comment without its
  // 17-character prefix. Joining them ties the comment to this signature, so a trusted comment
  // taken from another one does not verify.
  std::string signed_comment(sig->substr(10));
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (!ed25519_verify(key.key, bytes_of(*global), bytes_of(signed_comment)))
    return core::err("the trusted comment's signature does not verify");
  return {};
}

}  // namespace

// The null digest makes the ED form hash the data here.
core::Result<void> verify_minisign_signature(const MinisignPublicKey& key, std::string_view encoded_signature,
                                             std::span<const std::uint8_t> data) {
  return verify_signature(key, encoded_signature, nullptr, data);
}

core::Result<void> verify_minisign_signature(const MinisignPublicKey& key, std::string_view encoded_signature,
                                             const Blake2b512Digest& digest, std::span<const std::uint8_t> data) {
  return verify_signature(key, encoded_signature, &digest, data);
}

}  // namespace halvane::app
