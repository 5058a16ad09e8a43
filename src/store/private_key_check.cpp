/*
 * Sorts pasted key text into a kind by its markers, then tries to load it and turns a failure into
 * a status and message. The loader's verdict decides "ok"; the text is searched for signs of
 * encryption only after loading failed, to choose between asking for a passphrase and reporting
 * damage. Nothing is kept between calls.
 */
#include "store/private_key_check.h"

#include "core/text.h"
#include "core/white_space.h"
#include "keys/ppk.h"
#include "keys/private_key.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace halvane::store {

namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The "Encryption:" header of a PuTTY key file names a cipher other than "none".
std::optional<bool> encryption_header_says_encrypted(std::string_view text) {
  std::size_t at = 0;
  // `<=` lets empty text pass through once as a single empty line; the missing line feed then ends
  // the loop.
  while (at <= text.size()) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space(line);
    // The first such line decides. 11 is the length of "Encryption:", so "Encryption: aes256-cbc"
    // leaves "aes256-cbc" and answers true, while "none" answers false. Text without the header
    // answers nothing.
    if (line.starts_with("Encryption:")) return core::trim_white_space(line.substr(11)) != "none";
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string private_key_kind(std::string_view key_text) {
  const std::string_view t = core::trim_white_space(key_text);
  if (t.starts_with(keys::kPpkPrefix)) return "PuTTY PPK";
  if (contains(t, "BEGIN OPENSSH PRIVATE KEY")) return "OpenSSH";
  if (contains(t, "BEGIN RSA PRIVATE KEY")) return "RSA (PEM)";
  if (contains(t, "BEGIN EC PRIVATE KEY")) return "ECDSA (PEM)";
  if (contains(t, "BEGIN PRIVATE KEY")) return "PKCS#8";
  return "Unknown";
}

PrivateKeyCheck check_private_key(std::string_view key_text, std::optional<std::string_view> passphrase) {
  // Dropped here so that the test further down does not report an empty passphrase as a wrong one.
  if (passphrase && passphrase->empty()) passphrase.reset();
  PrivateKeyCheck out{"ok", private_key_kind(key_text), ""};
  auto loaded = keys::load_private_key(key_text, passphrase);
  if (loaded) return out;

  bool encrypted;
  if (auto header = encryption_header_says_encrypted(key_text); header && *header) {
    encrypted = true;
  } else {
    // Reached without a header or when it says "none". PEM keys carry the upper-case word in their
    // own headers; other formats are recognised by the loader's error text, compared in lower
    // case.
    encrypted = contains(key_text, "ENCRYPTED") || contains(core::ascii_lower(loaded.error()), "encrypted");
  }
  out.status = "invalid";
  // Comes before the encryption test: once a passphrase was tried, asking for one again would not
  // help, so the status stays "invalid".
  if (passphrase) {
    out.message = std::string(kKeyWrongPassphraseMessage);
  } else if (encrypted) {
    out.status = "passphrase_required";
    out.message = std::string(kKeyNeedsPassphraseMessage);
  } else {
    out.message = std::string(kKeyDamagedMessage);
  }
  return out;
}

std::string private_key_check_json(const PrivateKeyCheck& c) {
  // The ordered type keeps insertion order; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j;
  j["status"] = c.status;
  j["keyType"] = c.key_type;
  j["message"] = c.message;
  return j.dump();
}

}  // namespace halvane::store
