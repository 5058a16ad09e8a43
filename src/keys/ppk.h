#pragma once
// PuTTY private-key files (PPK), versions 2 and 3: reading them and turning them into
// the unencrypted OpenSSH private-key text ("openssh-key-v1") that the SSH library's
// decoder reads. RSA, Ed25519 and the three NIST ECDSA curves are converted.
//
// All functions are synchronous and keep no state; they may run on any thread.
// convert_ppk_to_openssh blocks for as long as the file's Argon2 parameters ask (up
// to 1 GiB of memory and 1000 passes): call it from the blocking pool, never from the
// GTK thread. At most two Argon2 derivations run at once in the process; a third
// caller waits for one of them to finish.
//
// Failures are the fixed texts below, meant for the operator.

#include "core/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::keys {

inline constexpr std::string_view kPpkPrefix = "PuTTY-User-Key-File-";

inline constexpr std::string_view kPpkUnsupportedVersion =
    "Unsupported PPK version (only versions 2 and 3 are supported)";
inline constexpr std::string_view kPpkInvalidHeader = "Invalid PPK header";
inline constexpr std::string_view kPpkTruncatedFile = "PPK file is truncated";
inline constexpr std::string_view kPpkInvalidBase64 = "PPK file contains invalid base64 data";
inline constexpr std::string_view kPpkInvalidHex = "PPK file contains invalid hex data";
inline constexpr std::string_view kPpkIncomplete = "PPK file is incomplete";
inline constexpr std::string_view kPpkUnsupportedEncryption = "Unsupported PPK encryption";
inline constexpr std::string_view kPpkNeedsPassphrase = "This PPK key is protected by a passphrase";
inline constexpr std::string_view kPpkDataDamaged = "PPK key data is damaged";
inline constexpr std::string_view kPpkMissingKdf = "PPK file is missing its key-derivation header";
inline constexpr std::string_view kPpkUnsupportedKdf = "Unsupported PPK key derivation";
inline constexpr std::string_view kPpkKdfOutOfRange = "PPK key-derivation parameters are out of range";
inline constexpr std::string_view kPpkKdfInvalid = "PPK key-derivation parameters are invalid";
inline constexpr std::string_view kPpkKdfFailed = "PPK key derivation failed";
inline constexpr std::string_view kPpkIntegrityFailed = "PPK key file is damaged (integrity check failed)";
inline constexpr std::string_view kPpkWrongPassphrase = "Wrong passphrase for this PPK key";
inline constexpr std::string_view kPpkAlgorithmMismatch = "PPK public key does not match its declared algorithm";
inline constexpr std::string_view kPpkKeyTruncated = "PPK key data is truncated";
inline constexpr std::string_view kPpkEd25519Length = "PPK Ed25519 key has an unexpected length";
// "PPK keys of type {} are not supported" with the algorithm name.
std::string ppk_unsupported_type_text(std::string_view algorithm);

// Limits of the Argon2 parameters a version 3 file may ask for.
inline constexpr std::uint32_t kPpkMaxArgon2MemoryKiB = 1'048'576;
inline constexpr std::uint32_t kPpkMaxArgon2Passes = 1000;
inline constexpr std::uint32_t kPpkMaxArgon2Parallelism = 64;

struct PpkKeyDerivation {
  std::string name;                // "Argon2d", "Argon2i" or "Argon2id" when valid
  std::vector<std::uint8_t> salt;  // empty when "Argon2-Salt" is missing
};

// One parsed file. The private blob is as stored (still encrypted when the file is)
// and is wiped when the record is dropped.
struct PpkFile {
  int version = 0;  // 2 or 3
  std::string algorithm;
  std::string encryption;  // empty when the header is missing
  std::string comment;
  std::vector<std::uint8_t> public_blob;
  std::vector<std::uint8_t> private_blob;
  std::vector<std::uint8_t> mac;
  std::optional<PpkKeyDerivation> key_derivation;  // only when "Key-Derivation" is not empty
  std::uint32_t argon2_memory = 0;                 // KiB
  std::uint32_t argon2_passes = 0;
  std::uint32_t argon2_parallelism = 0;

  PpkFile() = default;
  PpkFile(const PpkFile&) = default;
  PpkFile(PpkFile&&) = default;
  PpkFile& operator=(const PpkFile&) = default;
  PpkFile& operator=(PpkFile&&) = default;
  ~PpkFile();
};

// The lines of a key file: split at line feeds, a carriage return before a line feed
// dropped. A final line feed ends the last line; no empty line follows it, and an
// empty text has no lines.
class PpkLines {
 public:
  explicit PpkLines(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// Reads a key file without a passphrase and decrypts nothing; white space before the
// version line (a pasted key's blank first line) is passed by. Fails with
// kPpkUnsupportedVersion, kPpkInvalidHeader, kPpkTruncatedFile, kPpkInvalidBase64,
// kPpkInvalidHex or kPpkIncomplete.
core::Result<PpkFile> parse_ppk(std::string_view text);

// The unencrypted OpenSSH private-key text of the key in `text`. An absent passphrase
// is passed as empty. The answer holds the private key in clear: the caller wipes it.
core::Result<std::string> convert_ppk_to_openssh(std::string_view text, std::string_view passphrase);

// Takes `count` lines from `lines`, each trimmed, joined and decoded as standard base64
// with padding. Fails with kPpkTruncatedFile or kPpkInvalidBase64.
core::Result<std::vector<std::uint8_t>> decode_ppk_base64(PpkLines& lines, std::size_t count);

// An even number of hex digits (trimmed) to bytes, or kPpkInvalidHex.
core::Result<std::vector<std::uint8_t>> decode_ppk_hex(std::string_view value);

// Checks the file's MAC over algorithm, encryption, comment, public blob and the
// decrypted private blob: HMAC-SHA-256 (version 3) or HMAC-SHA-1 (version 2), compared
// in constant time. Fails with kPpkIntegrityFailed when the file is unencrypted, else
// with kPpkWrongPassphrase.
core::Result<void> verify_ppk_mac(const PpkFile& file, std::span<const std::uint8_t> private_blob,
                                  std::span<const std::uint8_t> mac_key);

}  // namespace halvane::keys
