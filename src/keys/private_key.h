#pragma once
// The system's one private-key decoder. Key text in the OpenSSH format, PEM (PKCS#1
// RSA, SEC1 EC, PKCS#8 plain or encrypted) or a PuTTY key file (ppk.h) becomes a
// libssh key pair: Ed25519, RSA or ECDSA on the NIST curves.
//
// Synchronous and stateless; may run on any thread. Decoding an encrypted key or a
// PuTTY version 3 key derives keys and can take long: call from the blocking pool.
// libssh never prompts: an encrypted key without a passphrase is refused.

#include "core/result.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::keys {

// The decoder's texts. libssh reports only that it failed, so the reason is worked out
// here from the key text itself.
inline constexpr std::string_view kKeyEncryptedText = "The key is encrypted";
inline constexpr std::string_view kKeyWrongPassphraseText =
    "The passphrase is wrong, or the key's encryption is not supported";
inline constexpr std::string_view kKeyUnreadableText = "The key is damaged or not in a supported format";
inline constexpr std::string_view kKeyTypeUnsupportedText = "The key type is not supported";

// An owned libssh key pair, freed when dropped. Move-only.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(ssh_key key) : key_(key) {}
  PrivateKey(PrivateKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  ssh_key get() const { return key_; }
  // Hands the key over to the caller, who frees it with ssh_key_free.
  ssh_key release();
  explicit operator bool() const { return key_ != nullptr; }

  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384" or
  // "ecdsa-sha2-nistp521".
  std::string type_name() const;
  // The public key in the SSH wire encoding (RFC 4253, 5656, 8709).
  core::Result<std::vector<std::uint8_t>> public_blob() const;

 private:
  ssh_key key_ = nullptr;
};

// libssh's decoder on `text` (anything but a PuTTY key file) with the passphrase as
// given (none: an encrypted key is refused with kKeyEncryptedText). Failures are the
// bare decoder texts above.
core::Result<PrivateKey> decode_private_key(std::string_view text, std::optional<std::string_view> passphrase);

// The key decoder of every connection and of the store's key check. A text that,
// after leading white space, begins with "PuTTY-User-Key-File-" is converted with
// convert_ppk_to_openssh (absent passphrase = empty) and its failure text is answered
// unchanged; any other text goes to decode_private_key. A decoder failure answers
// "Failed to parse private key: {}" with the decoder's text.
core::Result<PrivateKey> load_private_key(std::string_view text, std::optional<std::string_view> passphrase);

// True when `text` is an OpenSSH private key whose header names a cipher other than
// "none", or a PEM key whose armour or headers say it is encrypted.
bool private_key_text_is_encrypted(std::string_view text);

// The base64 body of the first OpenSSH private-key block of `text`: lines trimmed, the
// lines after the begin line up to an end line, joined; empty without a begin line.
std::string extract_openssh_key_body(std::string_view text);

}  // namespace halvane::keys
