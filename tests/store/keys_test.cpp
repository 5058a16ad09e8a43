#include "store/fingerprints.h"
#include "store/private_key_check.h"

#include "core/base64.h"
#include "records_support.h"
#include "keys/key_tools.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::KeyTools;
using testing::slurp;

std::optional<std::string> none() { return std::nullopt; }

// An OpenSSH key text whose body was changed by `edit` (the bytes after decoding).
std::string with_openssh_body(const std::string& text, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", end = "-----END OPENSSH PRIVATE KEY-----";
  auto a = text.find(begin) + begin.size(), b = text.find(end);
  std::string b64;
  for (char c : text.substr(a, b - a))
    if (c != '\n') b64 += c;
  auto body = *core::base64_decode(b64);
  edit(body);
  return begin + core::base64_encode(body) + "\n" + end + "\n";
}

TEST(Fingerprints, MatchWhatOpenSshPrints) {
  KeyTools tools;
  const auto ed = tools.ssh_keygen("ed", "ed25519");
  const auto ed_locked = tools.ssh_keygen("edl", "ed25519", 0, "secret");
  const auto rsa = tools.ssh_keygen("rsa", "rsa", 2048);
  const auto ec = tools.ssh_keygen("ec", "ecdsa", 521);
  const auto rsa_pem = tools.openssl_pkey(tools.openssl_genpkey("p8", {"-algorithm", "RSA"}), "pem", {"-traditional"});
  const auto ec_p8 = tools.openssl_genpkey("ecp8", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
  struct Case {
    std::string name, text;
    std::optional<std::string> passphrase;
    fs::path oracle;
  } cases[] = {
      {"OpenSSH ed25519", slurp(ed), none(), ed},
      {"protected OpenSSH without passphrase", slurp(ed_locked), none(), ed_locked},
      {"protected OpenSSH with a wrong passphrase", slurp(ed_locked), "wrong", ed_locked},
      {"OpenSSH after leading blanks", "  \n\t" + slurp(rsa), none(), rsa},
      {"OpenSSH ecdsa 521", slurp(ec), none(), ec},
      {"protected PPK v3 without passphrase", tools.puttygen_ppk(rsa, "r3.ppk", "pw", "kdf=argon2id,memory=64,passes=1"),
       none(), rsa},
      // Blanks before the first line are trimmed with it; a line break before it is not.
      {"protected PPK v2 without passphrase", " \t" + tools.puttygen_ppk(ec, "e2.ppk", "pw", "version=2"), none(), ec},
      {"traditional RSA PEM", slurp(rsa_pem), none(), rsa_pem},
      {"PKCS#8 EC", slurp(ec_p8), "", ec_p8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = derive_public_key_info(c.text, c.passphrase);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size(), 50u);
    EXPECT_EQ(*fp, tools.fingerprint_of(c.oracle));
  }
}

TEST(Fingerprints, KeysWithoutAReadablePublicKeyHaveNone) {
  KeyTools tools;
  const auto ed = tools.ssh_keygen("ed", "ed25519");
  const std::string plain = slurp(ed);
  const auto p8 = tools.openssl_genpkey("p8", {"-algorithm", "RSA"});
  const auto locked_pem = tools.openssl_pkey(p8, "pem", {"-traditional", "-aes256", "-passout", "pass:pw"});
  std::string ppk = tools.puttygen_ppk(ed, "ed.ppk", "", "");
  const std::string ppk_without_public = ppk.substr(0, ppk.find("Public-Lines:")) + ppk.substr(ppk.find("Private-Lines:"));
  // Clear header with 0 keys: falls through to the decoder, which refuses it too.
  const std::string zero_keys = with_openssh_body(plain, [](std::vector<std::uint8_t>& b) {
    std::size_t at = 15;
    for (int i = 0; i < 3; ++i) at += 4 + ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);
    b[at + 3] = 0;
  });
  std::string damaged = plain;
  damaged[60] = '*';
  struct Case {
    std::string name, text;
    std::optional<std::string> passphrase;
  } cases[] = {
      {"protected PEM with a wrong passphrase", slurp(locked_pem), "nope"},
      {"protected PEM without passphrase", slurp(locked_pem), none()},
      {"PPK without public lines", ppk_without_public, none()},
      {"OpenSSH header with 0 keys", zero_keys, none()},
      {"OpenSSH with damaged base64", damaged, none()},
      {"not a key", "hello", none()},
      {"empty", "", none()},
  };
  for (const auto& c : cases) EXPECT_FALSE(derive_public_key_info(c.text, c.passphrase)) << c.name;
  // A pasted PPK key with blank lines before its first line is the same key.
  ASSERT_TRUE(derive_public_key_info(ppk, none()));
  EXPECT_EQ(derive_public_key_info("\n\r\n" + ppk, none()), derive_public_key_info(ppk, none()));
  // The protected PEM key has one with its passphrase (ssh-keygen reads only the clear source).
  EXPECT_EQ(derive_public_key_info(slurp(locked_pem), "pw"), tools.fingerprint_of(p8));
}

TEST(Fingerprints, RsaSignatureNamesShareTheSshRsaFingerprint) {
  KeyTools tools;
  auto line = tools.public_of(tools.ssh_keygen("rsa", "rsa", 2048));
  auto blob = *core::base64_decode(line.substr(line.find(' ') + 1));
  ASSERT_EQ(blob[3], 7);
  for (std::string name : {"rsa-sha2-256", "rsa-sha2-512"}) {
    std::vector<std::uint8_t> renamed = {0, 0, 0, static_cast<std::uint8_t>(name.size())};
    renamed.insert(renamed.end(), name.begin(), name.end());
    renamed.insert(renamed.end(), blob.begin() + 11, blob.end());
    EXPECT_EQ(format_sha256_fingerprint(renamed), format_sha256_fingerprint(blob)) << name;
  }
  const std::vector<std::vector<std::uint8_t>> too_short = {{}, {0, 0, 0}, {0, 0, 0, 9, 'x'}, {0, 0, 0, 1, 'x'}};
  for (const auto& b : too_short) EXPECT_FALSE(format_sha256_fingerprint(b)) << b.size();
}

// --- the private key check, through its command

TEST(PrivateKeyCheck, AnswersKindAndStatusForRealKeys) {
  testing::TempHome home;
  testing::StoreCommands commands;
  KeyTools tools;
  const auto ed = tools.ssh_keygen("ed", "ed25519");
  const auto locked = tools.ssh_keygen("locked", "ed25519", 0, "secret");
  const auto p8 = tools.openssl_genpkey("p8", {"-algorithm", "RSA"});
  const auto ec_pem = tools.openssl_pkey(tools.openssl_genpkey("ec8", {"-algorithm", "EC", "-pkeyopt",
                                                                      "ec_paramgen_curve:P-256"}),
                                         "ecpem", {"-traditional"});
  const std::string rsa_pem_locked =
      slurp(tools.openssl_pkey(p8, "rsapeml", {"-traditional", "-aes256", "-passout", "pass:pw"}));
  const std::string p8_locked = slurp(tools.openssl_pkey(p8, "p8l", {"-aes256", "-passout", "pass:pw"}));
  const std::string ppk_locked = tools.puttygen_ppk(ed, "l.ppk", "pw", "kdf=argon2id,memory=64,passes=1");
  std::string ppk_damaged = tools.puttygen_ppk(ed, "d.ppk", "", "");
  ppk_damaged.replace(ppk_damaged.find("Comment: "), 9, "Comment: X");

  const std::string ok = "", needs = std::string(kKeyNeedsPassphraseMessage), damaged = std::string(kKeyDamagedMessage),
                    wrong = std::string(kKeyWrongPassphraseMessage);
  struct Case {
    std::string name, key;
    json passphrase;  // null: absent
    std::string status, kind, message;
  } cases[] = {
      {"OpenSSH ed25519", slurp(ed), nullptr, "ok", "OpenSSH", ok},
      {"OpenSSH between blanks", "\n\n  " + slurp(ed) + "  \n", nullptr, "ok", "OpenSSH", ok},
      {"protected OpenSSH, no passphrase", slurp(locked), nullptr, "passphrase_required", "OpenSSH", needs},
      {"protected OpenSSH, empty passphrase", slurp(locked), "", "passphrase_required", "OpenSSH", needs},
      {"protected OpenSSH, right passphrase", slurp(locked), "secret", "ok", "OpenSSH", ok},
      {"protected OpenSSH, wrong passphrase", slurp(locked), "wrong", "invalid", "OpenSSH", wrong},
      {"protected PPK, no passphrase", ppk_locked, nullptr, "passphrase_required", "PuTTY PPK", needs},
      {"protected PPK, right passphrase", ppk_locked, "pw", "ok", "PuTTY PPK", ok},
      {"damaged unencrypted PPK", ppk_damaged, nullptr, "invalid", "PuTTY PPK", damaged},
      {"protected RSA PEM, no passphrase", rsa_pem_locked, nullptr, "passphrase_required", "RSA (PEM)", needs},
      {"EC PEM", slurp(ec_pem), nullptr, "ok", "ECDSA (PEM)", ok},
      {"PKCS#8", slurp(p8), nullptr, "ok", "PKCS#8", ok},
      {"protected PKCS#8, no passphrase", p8_locked, nullptr, "passphrase_required", "Unknown", needs},
      {"protected PKCS#8, wrong passphrase", p8_locked, "x", "invalid", "Unknown", wrong},
      {"random text", "just some words", nullptr, "invalid", "Unknown", damaged},
      {"random text with PKCS#8 marker words", "x BEGIN PRIVATE KEY y", nullptr, "invalid", "PKCS#8", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"keyContent", c.key}};
    if (!c.passphrase.is_null()) args["passphrase"] = c.passphrase;
    auto a = commands.call("check_private_key", args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"status":)" + json(c.status).dump() + R"(,"keyType":)" + json(c.kind).dump() +
                          R"(,"message":)" + json(c.message).dump() + "}");
  }
  EXPECT_EQ(commands.call("check_private_key", {{"passphrase", "x"}}).message(),
            "invalid args `keyContent` for command `check_private_key`: command check_private_key missing required key "
            "keyContent");
}

}  // namespace
}  // namespace halvane::store
