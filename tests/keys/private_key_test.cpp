/*
 * Makes private keys on the spot with ssh-keygen and openssl, then checks how load_private_key and
 * private_key_text_is_encrypted read them. Each table row builds its key file, loads the file's
 * text with or without a passphrase, and compares either the exact error or the type name and
 * public key. Public keys are compared as OpenSSH lines, with ssh-keygen or openssl as the
 * independent source, so the loader is not checked against itself.
 */
#include "keys/private_key.h"

#include "core/base64.h"
#include "key_tools.h"

#include <gtest/gtest.h>

#include <functional>

namespace halvane::keys {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::KeyTools;

// An SSH blob begins with a big-endian 32-bit length and the type name, so bytes 0 0 0 11 and
// "ssh-ed25519" give the first word of the line. The whole blob, length included, is then encoded
// as the second. The blob must hold at least 4 + n bytes.
std::string public_line_of_blob(const Bytes& blob) {
  // Each byte is widened before the shift; as a plain int, a first byte of 128 or more shifted by
  // 24 would not fit.
  std::size_t n = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) | (std::size_t{blob[2]} << 8) | blob[3];
  return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<long>(n)) + " " + core::base64_encode(blob);
}

// The SSH blob of an Ed25519 key, built from the raw public key that openssl prints.
std::string ed25519_line_from_openssl(KeyTools& tools, const std::filesystem::path& key,
                                      const std::optional<std::string>& passphrase) {
  auto der = tools.path("pub.der");
  // The password is given even when there is none, so openssl has no reason to prompt and stall
  // the test.
  tools.run({"/usr/bin/openssl", "pkey", "-in", key.string(), "-passin", "pass:" + passphrase.value_or(""), "-pubout",
             "-outform", "DER", "-out", der.string()});
  std::string d = testing::slurp(der);
  // 11 is the length of "ssh-ed25519" and 32, further down, that of the raw key.
  Bytes blob = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
  blob.insert(blob.end(), {0, 0, 0, 32});
  // The DER form of an Ed25519 public key is a fixed header followed by the raw key, so the last
  // 32 bytes are the key itself.
  blob.insert(blob.end(), d.end() - 32, d.end());
  return public_line_of_blob(blob);
}

// The key is made by a function rather than up front, so nothing is generated until the row runs.
struct KeyCase {
  std::string name;
  std::function<std::filesystem::path(KeyTools&)> make;
  std::optional<std::string> passphrase;
  std::string error;             // empty: the key loads
  std::string type = {};         // type name of a loaded key
  // When false, the expected line comes from ed25519_line_from_openssl, so only Ed25519 rows may
  // clear it.
  bool ssh_keygen_reads = true;  // ssh-keygen -y is the oracle for the public key
};

TEST(LoadPrivateKey, ReadsTheKeysOfRealTools) {
  // The inner lambda captures by copy because it runs long after this call's parameters are gone.
  const auto keygen = [](std::string type, int bits, std::string pass = "") {
    return [=](KeyTools& t) { return t.ssh_keygen("k", type, bits, pass); };
  };
  const auto genpkey = [](std::vector<std::string> args) {
    return [=](KeyTools& t) { return t.openssl_genpkey("p8.pem", args); };
  };
  // Works in two steps: a plain PKCS#8 key is generated first, then rewritten by openssl with the
  // given arguments, and the rewritten file is the one loaded.
  const auto pkey = [](std::vector<std::string> gen, std::vector<std::string> args) {
    return [=](KeyTools& t) { return t.openssl_pkey(t.openssl_genpkey("p8.pem", gen), "out.pem", args); };
  };
  const std::vector<std::string> rsa = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
  const std::vector<std::string> ec = {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
  const std::vector<std::string> ed = {"-algorithm", "ed25519"};
  const std::string encrypted = "Failed to parse private key: " + std::string(kKeyEncryptedText);
  const std::string wrong = "Failed to parse private key: " + std::string(kKeyWrongPassphraseText);

  const KeyCase cases[] = {
      {"OpenSSH ed25519", keygen("ed25519", 0), std::nullopt, "", "ssh-ed25519"},
      {"OpenSSH rsa", keygen("rsa", 2048), std::nullopt, "", "ssh-rsa"},
      {"OpenSSH ecdsa 384", keygen("ecdsa", 384), std::nullopt, "", "ecdsa-sha2-nistp384"},
      {"OpenSSH protected, right passphrase", keygen("ed25519", 0, "secret"), "secret", "", "ssh-ed25519"},
      {"OpenSSH protected, no passphrase", keygen("ed25519", 0, "secret"), std::nullopt, encrypted},
      {"OpenSSH protected rsa, no passphrase", keygen("rsa", 2048, "secret"), std::nullopt, encrypted},
      {"OpenSSH protected, wrong passphrase", keygen("ecdsa", 256, "secret"), "wrong", wrong},
      {"PKCS#8 rsa", genpkey(rsa), std::nullopt, "", "ssh-rsa"},
      {"PKCS#8 ec", genpkey(ec), std::nullopt, "", "ecdsa-sha2-nistp256"},
      {"PKCS#8 ed25519", genpkey(ed), std::nullopt, "", "ssh-ed25519", false},
      {"PKCS#8 ed25519 protected, right passphrase", pkey(ed, {"-aes256", "-passout", "pass:pw"}), "pw", "",
       "ssh-ed25519", false},
      {"PKCS#8 ed25519 protected, no passphrase", pkey(ed, {"-aes256", "-passout", "pass:pw"}), std::nullopt,
       encrypted},
      {"PKCS#8 protected, right passphrase", pkey(ec, {"-aes256", "-passout", "pass:pw"}), "pw", "",
       "ecdsa-sha2-nistp256"},
      {"PKCS#8 protected, no passphrase", pkey(rsa, {"-aes256", "-passout", "pass:pw"}), std::nullopt, encrypted},
      {"PKCS#8 protected, wrong passphrase", pkey(rsa, {"-aes256", "-passout", "pass:pw"}), "nope", wrong},
      {"traditional RSA PEM", pkey(rsa, {"-traditional"}), std::nullopt, "", "ssh-rsa"},
      {"traditional EC PEM", pkey(ec, {"-traditional"}), std::nullopt, "", "ecdsa-sha2-nistp256"},
      {"traditional RSA PEM protected, no passphrase",
       pkey(rsa, {"-traditional", "-aes256", "-passout", "pass:pw"}), std::nullopt, encrypted},
      {"traditional EC PEM protected, right passphrase",
       pkey(ec, {"-traditional", "-aes256", "-passout", "pass:pw"}), "pw", "", "ecdsa-sha2-nistp256"},
      {"not a key", [](KeyTools& t) { return t.write("noise", "hello, this is no key\n"); }, std::nullopt,
       "Failed to parse private key: " + std::string(kKeyUnreadableText)},
      {"an empty text", [](KeyTools& t) { return t.write("empty", ""); }, std::nullopt,
       "Failed to parse private key: " + std::string(kKeyUnreadableText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse the names k, p8.pem and out.pem, so each gets its own KeyTools.
    KeyTools tools;
    auto path = c.make(tools);
    const std::string text = testing::slurp(path);
    auto loaded = load_private_key(text, c.passphrase);
    if (!c.error.empty()) {
      // Stops here if the key loaded after all, since there would be no error to read.
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.error);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->type_name(), c.type);
    auto blob = loaded->public_blob();
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(public_line_of_blob(*blob), c.ssh_keygen_reads ? tools.public_of(path, c.passphrase.value_or(""))
                                                             : ed25519_line_from_openssl(tools, path, c.passphrase));
    // Leading and trailing white space around the text changes nothing.
    EXPECT_TRUE(load_private_key("\n  " + text + "\n\n", c.passphrase)) << "padded";
  }
}

// No passphrase is supplied: the answer must come from the text alone. OpenSSH keys carry the same
// BEGIN line with or without protection, so that line cannot settle it, and text that is no key
// counts as not encrypted.
TEST(LoadPrivateKey, EncryptionIsToldFromTheKeyText) {
  KeyTools tools;
  const auto plain = testing::slurp(tools.ssh_keygen("a", "ed25519"));
  const auto locked = testing::slurp(tools.ssh_keygen("b", "ed25519", 0, "pw"));
  // Kept as a path because it is both converted into the protected key and read as the plain one.
  const auto p8 = tools.openssl_genpkey("p8.pem", {"-algorithm", "ed25519"});
  const auto p8_locked = testing::slurp(tools.openssl_pkey(p8, "p8e.pem", {"-aes256", "-passout", "pass:pw"}));
  struct Case {
    std::string name, text;
    bool encrypted;
  } cases[] = {
      {"OpenSSH plain", plain, false},
      {"OpenSSH protected", locked, true},
      {"PKCS#8 plain", testing::slurp(p8), false},
      {"PKCS#8 protected", p8_locked, true},
      {"noise", "no key", false},
  };
  for (const auto& c : cases) EXPECT_EQ(private_key_text_is_encrypted(c.text), c.encrypted) << c.name;
}

}  // namespace
}  // namespace halvane::keys
