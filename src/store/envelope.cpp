/*
 * Seals store data into, and opens it from, a buffer laid out as magic, nonce, ciphertext and tag.
 * The envelope functions work with a given key; the store-data functions fetch the key from a
 * source and, when reading, fall back to the older format. The overloads without a key source use
 * storage_key.
 */
#include "store/envelope.h"

#include "core/crypto.h"
#include "platform/system_info.h"
#include "store/legacy_format.h"

namespace halvane::store {

namespace {

std::span<const std::uint8_t> magic_bytes() { return as_bytes(kEnvelopeMagic); }

}  // namespace

core::Result<Bytes> seal_envelope(const StorageKey& key, std::span<const std::uint8_t> plaintext) {
  Bytes out(kEnvelopeOverhead + plaintext.size());
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), out.begin());
  std::span<std::uint8_t, core::kGcmNonceLen> nonce(out.data() + kEnvelopeMagic.size(), core::kGcmNonceLen);
  // Each seal draws a new nonce, since repeating one under the same key breaks both the secrecy
  // and the authentication of GCM.
  if (!platform::secure_random(nonce.data(), nonce.size()))
    return core::err("RNG error: the secure random source failed");
  // The tag follows the ciphertext directly, so an empty plaintext gives a buffer of
  // kEnvelopeOverhead bytes with the tag right after the nonce.
  std::uint8_t* ciphertext = nonce.data() + nonce.size();
  if (auto failure = core::gcm_seal(key.bytes(), nonce, magic_bytes(), plaintext, ciphertext,
                                      ciphertext + plaintext.size())) {
    return core::err((failure->stage == core::GcmFailure::Stage::Key ? "Key error: " : "Encryption error: ") +
                     failure->reason("unspecified error"));
  }
  return out;
}

core::Result<Bytes> decrypt_envelope(const StorageKey& key, std::span<const std::uint8_t> bytes) {
  // The length test must precede the subspans: on shorter input the ciphertext length would wrap
  // around. Exactly kEnvelopeOverhead bytes is accepted and stands for an empty plaintext.
  if (bytes.size() < kEnvelopeOverhead || !has_envelope_magic(bytes))
    return core::err(std::string(kNotCurrentFormatText));
  const auto nonce = bytes.subspan(kEnvelopeMagic.size()).first<core::kGcmNonceLen>();
  const auto ciphertext = bytes.subspan(kEnvelopeMagic.size() + core::kGcmNonceLen, bytes.size() - kEnvelopeOverhead);
  const auto tag = bytes.last<core::kGcmTagLen>();
  Bytes plaintext(ciphertext.size());
  if (auto failure = core::gcm_open(key.bytes(), nonce, magic_bytes(), ciphertext, tag, plaintext.data())) {
    if (failure->stage == core::GcmFailure::Stage::Key) return core::err("Key error: " + failure->reason("unspecified error"));
    return core::err(std::string(kDecryptionFailedText));
  }
  return plaintext;
}

core::Result<Bytes> encrypt_store_data(const StorageKeySource& key, std::span<const std::uint8_t> plaintext) {
  const StorageKeyOutcome& outcome = key();
  if (!outcome) return core::err(outcome.error());
  return seal_envelope(*outcome, plaintext);
}

core::Result<Bytes> decrypt_store_data(const StorageKeySource& key, std::span<const std::uint8_t> bytes) {
  // Without the magic the key source is not called, so older files can be read even when the
  // storage key cannot be obtained.
  if (!has_envelope_magic(bytes)) return decrypt_legacy_store_data(bytes);
  const StorageKeyOutcome& outcome = key();
  if (outcome) {
    auto opened = decrypt_envelope(*outcome, bytes);
    if (opened) return opened;
    // The envelope's own text is dropped: what the caller sees is the legacy reader's
    // verdict, which also covers files that merely begin with the magic by chance.
    return decrypt_legacy_store_data(bytes);
  }
  // With no key, a successful legacy read still counts; if that fails too, the key's error is
  // answered and the legacy text dropped.
  auto legacy = decrypt_legacy_store_data(bytes);
  if (legacy) return legacy;
  return core::err(outcome.error());
}

core::Result<Bytes> encrypt_store_data(std::span<const std::uint8_t> plaintext) {
  return encrypt_store_data(storage_key, plaintext);
}

core::Result<Bytes> decrypt_store_data(std::span<const std::uint8_t> bytes) {
  return decrypt_store_data(storage_key, bytes);
}

}  // namespace halvane::store
