#pragma once
// The HVN2 store envelope: "HVN2", a 12-byte nonce fresh from the secure random source
// for every seal, the AES-256-GCM ciphertext (as long as the plaintext) and the 16-byte
// tag; the magic is the additional authenticated data, so the total is 32 bytes more
// than the plaintext.
//
// encrypt_store_data and decrypt_store_data are how every area seals and opens its
// store files; they touch no file except that the first call may open or create the
// storage key (see storage_key.h). Thread-safe; they may run on any thread at once.
// Plaintext handed back belongs to the caller; core::wipe() it when it holds secrets.

#include "core/result.h"
#include "store/storage_key.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace halvane::store {

inline constexpr std::string_view kEnvelopeMagic = "HVN2";
inline constexpr std::size_t kEnvelopeOverhead = 4 + 12 + 16;
inline constexpr std::string_view kNotCurrentFormatText = "Not in the current format";

using Bytes = std::vector<std::uint8_t>;

// Seals with STORAGE_KEY. Failures: the storage key's error text when it is unusable,
// "RNG error: {}", "Key error: {}", "Encryption error: {}".
core::Result<Bytes> encrypt_store_data(std::span<const std::uint8_t> plaintext);

// Opens an envelope with STORAGE_KEY, or bytes of the legacy format. Bytes without the
// magic go to the legacy reader alone (STORAGE_KEY is not touched); an envelope that
// does not open is tried as legacy too, and the legacy text is the one answered ("Data
// too short", "Decryption failed (wrong key or corrupted data)", "Key error: {}").
// Without a usable storage key only the legacy attempt runs and its failure answers the
// storage key's error text.
core::Result<Bytes> decrypt_store_data(std::span<const std::uint8_t> bytes);

// The same two with the key given by `key`, which is called only when a key is needed.
using StorageKeySource = std::function<const StorageKeyOutcome&()>;
core::Result<Bytes> encrypt_store_data(const StorageKeySource& key, std::span<const std::uint8_t> plaintext);
core::Result<Bytes> decrypt_store_data(const StorageKeySource& key, std::span<const std::uint8_t> bytes);

// Seals with a given key ("RNG error: {}", "Key error: {}", "Encryption error: {}").
core::Result<Bytes> seal_envelope(const StorageKey& key, std::span<const std::uint8_t> plaintext);

// Opens one envelope with a given key: "Not in the current format" (under 32 bytes or
// without the magic), "Key error: {}", "Decryption failed (wrong key or corrupted
// data)" (the decrypted bytes are wiped first).
core::Result<Bytes> decrypt_envelope(const StorageKey& key, std::span<const std::uint8_t> bytes);

inline bool has_envelope_magic(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kEnvelopeMagic.size() &&
         std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), bytes.begin());
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace halvane::store
