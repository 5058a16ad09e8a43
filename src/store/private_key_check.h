#pragma once
// Whether pasted private key text is usable: its kind, whether it opens with the
// passphrase given (or none), and when it does not, whether a passphrase is what is
// missing. The key is loaded with the same decoder that SSH connections use, so a key
// that passes here also opens there. Never fails; may block while keys are derived.

#include <optional>
#include <string>
#include <string_view>

namespace halvane::store {

inline constexpr std::string_view kKeyNeedsPassphraseMessage = "This key is protected by a passphrase.";
inline constexpr std::string_view kKeyDamagedMessage =
    "The key could not be read. The file is damaged or its format is not supported.";
inline constexpr std::string_view kKeyWrongPassphraseMessage =
    "The key could not be read. The passphrase may be wrong, or the key format is not supported.";

struct PrivateKeyCheck {
  std::string status;    // "ok", "passphrase_required" or "invalid"
  std::string key_type;  // "PuTTY PPK", "OpenSSH", "RSA (PEM)", "ECDSA (PEM)", "PKCS#8", "Unknown"
  std::string message;   // empty for "ok"
};

// The kind of key text (trimmed; the begin-marker words are case-sensitive and may
// stand anywhere).
std::string private_key_kind(std::string_view key_text);

// An absent or empty passphrase means none.
PrivateKeyCheck check_private_key(std::string_view key_text, std::optional<std::string_view> passphrase);

// {"status":..,"keyType":..,"message":..}
std::string private_key_check_json(const PrivateKeyCheck& check);

}  // namespace halvane::store
