#include "keys/ppk.h"

#include "core/base64.h"
#include "key_tools.h"
#include "keys/private_key.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <functional>
#include <map>
#include <sstream>

namespace halvane::keys {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::KeyTools;

// --- small independent readers and writers, so fixtures do not lean on the code under test

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Replaces the value of header `key` (the whole line), or removes it when `value` is
// nullopt.
std::string with_header(const std::string& text, const std::string& key, std::optional<std::string> value) {
  auto lines = lines_of(text);
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(key + ":", 0) == 0) {
      if (value) out.push_back(key + ":" + (value->empty() ? "" : " " + *value));
      continue;
    }
    out.push_back(l);
  }
  return join_lines(out);
}

// The base64 block that follows header `key` ("Public-Lines" or "Private-Lines").
Bytes block_of(const std::string& text, const std::string& key) {
  auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(key + ":", 0) != 0) continue;
    std::size_t n = std::stoul(lines[i].substr(key.size() + 1));
    std::string b64;
    for (std::size_t j = 1; j <= n; ++j) b64 += lines[i + j];
    return *core::base64_decode(b64);
  }
  return {};
}

void put_string(Bytes& out, const Bytes& b) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(b.size() >> s));
  out.insert(out.end(), b.begin(), b.end());
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A version 3 unencrypted file written from its parts, with its MAC (HMAC-SHA-256
// under an empty key) computed here: lets a test change a blob and still pass the MAC.
std::string v3_plain_file(const std::string& header_alg, const std::string& comment, const Bytes& pub,
                          const Bytes& priv) {
  Bytes mac_input;
  put_string(mac_input, bytes(header_alg));
  put_string(mac_input, bytes("none"));
  put_string(mac_input, bytes(comment));
  put_string(mac_input, pub);
  put_string(mac_input, priv);
  unsigned char mac[32];
  unsigned len = 0;
  static const unsigned char k = 0;
  HMAC(EVP_sha256(), &k, 0, mac_input.data(), mac_input.size(), mac, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  auto b64_lines = [](const Bytes& b) {
    std::string s = core::base64_encode(b), out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += 64, ++n) out += s.substr(i, 64) + "\n";
    return std::make_pair(n, out);
  };
  auto [pn, pl] = b64_lines(pub);
  auto [qn, ql] = b64_lines(priv);
  return "PuTTY-User-Key-File-3: " + header_alg + "\nEncryption: none\nComment: " + comment +
         "\nPublic-Lines: " + std::to_string(pn) + "\n" + pl + "Private-Lines: " + std::to_string(qn) + "\n" + ql +
         "Private-MAC: " + hex + "\n";
}

// The binary body of an OpenSSH private-key text, with the two check integers zeroed
// (ssh-keygen draws them at random; the conversion writes 0).
Bytes openssh_body_without_checkints(const std::string& text) {
  std::string b64;
  bool in = false;
  for (const auto& l : lines_of(text)) {
    if (l.rfind("-----BEGIN", 0) == 0) in = true;
    else if (l.rfind("-----END", 0) == 0) break;
    else if (in) b64 += l;
  }
  Bytes body = *core::base64_decode(b64);
  std::size_t at = 15;
  auto u32 = [&](std::size_t i) {
    return (std::size_t{body[i]} << 24) | (std::size_t{body[i + 1]} << 16) | (std::size_t{body[i + 2]} << 8) |
           body[i + 3];
  };
  for (int i = 0; i < 3; ++i) at += 4 + u32(at);  // cipher, kdf, kdf options
  at += 4;                                        // key count
  at += 4 + u32(at);                              // public key
  at += 4;                                        // private section length
  for (int i = 0; i < 8; ++i) body[at + i] = 0;
  return body;
}

std::string public_line_of_blob(const Bytes& blob) {
  std::size_t n = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) | (std::size_t{blob[2]} << 8) | blob[3];
  return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<long>(n)) + " " + core::base64_encode(blob);
}

// --- conversion of real keys

struct ConversionCase {
  std::string name;
  std::string type;
  int bits;
  std::string comment;
  std::string passphrase;
  std::string params;
};

TEST(PpkConversion, RealPuttygenKeysBecomeTheSameOpenSshKey) {
  const ConversionCase cases[] = {
      {"ed25519 v3 plain", "ed25519", 0, "plain three", "", "version=3"},
      {"ed25519 v3 argon2id", "ed25519", 0, "id key", "pass phrase", "kdf=argon2id,memory=64,passes=2"},
      {"ed25519 v3 argon2i", "ed25519", 0, "i key", "pw", "kdf=argon2i,memory=64,passes=1,parallelism=2"},
      {"ed25519 v3 argon2d", "ed25519", 0, "d key", "pw", "kdf=argon2d,memory=128,passes=3,parallelism=4"},
      {"ed25519 v2 plain", "ed25519", 0, "old plain", "", "version=2"},
      {"ed25519 v2 aes", "ed25519", 0, "old aes", "Ünïcode pw", "version=2"},
      // 8 + 15 + 36 + 68 + 4 + 5 = 136: a private section that needs no padding.
      {"ed25519 without padding", "ed25519", 0, "abcde", "", "version=3"},
      {"rsa v3 plain", "rsa", 2048, "rsa three", "", "version=3"},
      {"rsa v3 argon2id", "rsa", 2048, "rsa three aes", "pw", "kdf=argon2id,memory=64,passes=1"},
      {"rsa v2 aes", "rsa", 2048, "rsa two", "pw", "version=2"},
      {"ecdsa p256 v3 argon2id", "ecdsa", 256, "ec 256", "pw", "kdf=argon2id,memory=64,passes=1"},
      {"ecdsa p384 v2 plain", "ecdsa", 384, "ec 384", "", "version=2"},
      {"ecdsa p521 v3 plain", "ecdsa", 521, "ec 521", "", "version=3"},
  };
  KeyTools tools;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(&c - cases);
    auto source = tools.ssh_keygen("src" + id, c.type, c.bits, "", c.comment);
    const std::string ppk = tools.puttygen_ppk(source, "key" + id + ".ppk", c.passphrase, c.params);
    ASSERT_TRUE(ppk.rfind(c.params.find("version=2") != std::string::npos ? "PuTTY-User-Key-File-2:"
                                                                           : "PuTTY-User-Key-File-3:",
                          0) == 0);

    auto converted = convert_ppk_to_openssh(ppk, c.passphrase);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(openssh_body_without_checkints(*converted), openssh_body_without_checkints(testing::slurp(source)));
    auto written = tools.write("converted" + id, *converted);
    EXPECT_EQ(tools.public_of(written), tools.public_of(source));

    auto loaded = load_private_key(ppk, c.passphrase.empty() ? std::nullopt : std::optional<std::string>(c.passphrase));
    ASSERT_TRUE(loaded) << loaded.error();
    auto blob = loaded->public_blob();
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(public_line_of_blob(*blob), tools.public_of(source));

    // Pasted with blank lines before it, the same key with the same passphrase.
    auto pasted = convert_ppk_to_openssh("\r\n\n \t" + ppk, c.passphrase);
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_EQ(openssh_body_without_checkints(*pasted), openssh_body_without_checkints(testing::slurp(source)));
  }
}

TEST(PpkConversion, TheOpenSshTextIsArmouredInLinesOfSeventy) {
  KeyTools tools;
  auto source = tools.ssh_keygen("rsa", "rsa", 2048);
  auto converted = convert_ppk_to_openssh(tools.puttygen_ppk(source, "rsa.ppk", "", ""), "");
  ASSERT_TRUE(converted) << converted.error();
  auto lines = lines_of(*converted);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(converted->back(), '\n');
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 70u);
}

// --- parsing

TEST(PpkParse, ReadsTheHeaderValues) {
  KeyTools tools;
  auto source = tools.ssh_keygen("ed", "ed25519", 0, "", "x");
  std::string ppk = tools.puttygen_ppk(source, "ed.ppk", "pw", "kdf=argon2i,memory=96,passes=5,parallelism=3");
  // A comment keeps inner and trailing spaces; only the one space after the colon goes.
  ppk = with_header(ppk, "Comment", " two  words  ");
  auto f = parse_ppk(ppk);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->version, 3);
  EXPECT_EQ(f->algorithm, "ssh-ed25519");
  EXPECT_EQ(f->encryption, "aes256-cbc");
  EXPECT_EQ(f->comment, " two  words  ");
  ASSERT_TRUE(f->key_derivation);
  EXPECT_EQ(f->key_derivation->name, "Argon2i");
  EXPECT_EQ(f->key_derivation->salt.size(), 16u);
  EXPECT_EQ(f->argon2_memory, 96u);
  EXPECT_EQ(f->argon2_passes, 5u);
  EXPECT_EQ(f->argon2_parallelism, 3u);
  EXPECT_EQ(f->public_blob, block_of(ppk, "Public-Lines"));
  EXPECT_EQ(f->private_blob, block_of(ppk, "Private-Lines"));
  EXPECT_EQ(f->mac.size(), 32u);
}

TEST(PpkParse, CrLfUnknownHeadersAndLinesWithoutColonAreAccepted) {
  KeyTools tools;
  auto source = tools.ssh_keygen("ed", "ed25519");
  std::string ppk = tools.puttygen_ppk(source, "ed.ppk", "", "");
  auto lines = lines_of(ppk);
  std::vector<std::string> noisy = {lines[0], "X-Unknown-Header: whatever", "a line without a colon"};
  noisy.insert(noisy.end(), lines.begin() + 1, lines.end());
  std::string crlf;
  for (const auto& l : noisy) crlf += l + "\r\n";
  auto loaded = load_private_key(crlf, std::string("ignored for an unencrypted file"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(public_line_of_blob(*loaded->public_blob()), tools.public_of(source));
}

// --- failures

struct FailureCase {
  std::string name;
  std::string base;  // which fixture file
  std::function<std::string(std::string)> change;
  std::string passphrase;
  std::string text;
};

TEST(PpkConversion, FailuresNameTheirCause) {
  KeyTools tools;
  auto ed = tools.ssh_keygen("ed", "ed25519", 0, "", "comment");
  auto rsa = tools.ssh_keygen("rsa", "rsa", 2048, "", "rsa comment");
  std::map<std::string, std::string> base = {
      {"v3 aes", tools.puttygen_ppk(ed, "v3aes.ppk", "right", "kdf=argon2id,memory=64,passes=1")},
      {"v3 plain", tools.puttygen_ppk(ed, "v3.ppk", "", "version=3")},
      {"v2 aes", tools.puttygen_ppk(ed, "v2aes.ppk", "right", "version=2")},
      {"v2 plain", tools.puttygen_ppk(ed, "v2.ppk", "", "version=2")},
      {"rsa plain", tools.puttygen_ppk(rsa, "rsa.ppk", "", "version=3")},
  };
  tools.run({"/usr/bin/puttygen", "-q", "-t", "dsa", "-b", "2048", "--new-passphrase", tools.write("empty", "").string(),
             "-o", tools.path("dsa.ppk").string()});
  base["dsa"] = testing::slurp(tools.path("dsa.ppk"));

  const auto same = [](std::string s) { return s; };
  const auto header = [](std::string key, std::optional<std::string> v) {
    return [key, v](std::string s) { return with_header(s, key, v); };
  };
  const auto both = [](std::function<std::string(std::string)> a, std::function<std::string(std::string)> b) {
    return [a, b](std::string s) { return b(a(s)); };
  };
  const auto ed_pub = block_of(base["v3 plain"], "Public-Lines");
  const auto ed_priv = block_of(base["v3 plain"], "Private-Lines");
  const auto rsa_pub = block_of(base["rsa plain"], "Public-Lines");
  const auto rsa_priv = block_of(base["rsa plain"], "Private-Lines");
  const auto rebuilt = [](std::string alg, Bytes pub, Bytes priv) {
    return [=](std::string) { return v3_plain_file(alg, "c", pub, priv); };
  };
  Bytes short_ed_priv = {0, 0, 0, 31};
  short_ed_priv.insert(short_ed_priv.end(), 31, 7);
  Bytes rsa_priv_without_iqmp = rsa_priv;
  {  // drop the last mpint (iqmp) by cutting the blob after d, p and q
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i)
      at += 4 + ((std::size_t{rsa_priv[at]} << 24) | (std::size_t{rsa_priv[at + 1]} << 16) |
                 (std::size_t{rsa_priv[at + 2]} << 8) | rsa_priv[at + 3]);
    rsa_priv_without_iqmp.resize(at);
  }

  const FailureCase cases[] = {
      {"empty text", "v3 plain", [](std::string) { return std::string(); }, "", std::string(kPpkUnsupportedVersion)},
      {"version 1", "v3 plain",
       [](std::string s) { return "PuTTY-User-Key-File-1: ssh-ed25519\n" + s.substr(s.find('\n') + 1); }, "",
       std::string(kPpkUnsupportedVersion)},
      {"a short first line", "v3 plain", [](std::string) { return std::string("PuTTY-User-Key-File-"); }, "",
       std::string(kPpkUnsupportedVersion)},
      {"line count not a number", "v3 plain", header("Public-Lines", "x"), "", std::string(kPpkInvalidHeader)},
      {"negative Argon2 number", "v3 aes", header("Argon2-Passes", "-1"), "right", std::string(kPpkInvalidHeader)},
      {"Argon2 number past 32 bits", "v3 aes", header("Argon2-Memory", "4294967296"), "right",
       std::string(kPpkInvalidHeader)},
      {"public block cut short", "v3 plain",
       [](std::string s) {
         auto head = s.substr(0, s.find("Public-Lines:"));
         return head + "Public-Lines: 4\nAAAA\nAAAA\nAAAA";
       },
       "", std::string(kPpkTruncatedFile)},
      // Each cut-off block ends in a line feed, as a file cut at a line does.
      {"public block cut short, final line feed", "v3 plain",
       [](std::string s) { return s.substr(0, s.find("Public-Lines:")) + "Public-Lines: 4\nAAAA\nAAAA\nAAAA\n"; }, "",
       std::string(kPpkTruncatedFile)},
      {"real key cut after its last private line but one", "rsa plain",
       [](std::string s) {
         auto at = s.find("Private-Lines: ");
         const std::size_t n = std::stoul(s.substr(at + 15));
         at = s.find('\n', at) + 1;
         for (std::size_t i = 0; i + 1 < n; ++i) at = s.find('\n', at) + 1;
         return s.substr(0, at);
       },
       "", std::string(kPpkTruncatedFile)},
      {"real key cut after its private block", "v3 plain",
       [](std::string s) { return s.substr(0, s.find("Private-MAC:")); }, "", std::string(kPpkIncomplete)},
      {"bad base64", "v3 plain",
       [](std::string s) {
         auto at = s.find("Private-Lines: 1\n") + 17;
         s[at + 2] = '*';
         return s;
       },
       "", std::string(kPpkInvalidBase64)},
      {"odd hex", "v3 plain", header("Private-MAC", "abc"), "", std::string(kPpkInvalidHex)},
      {"not hex", "v3 plain", header("Private-MAC", "zz"), "", std::string(kPpkInvalidHex)},
      {"no MAC", "v3 plain", header("Private-MAC", std::nullopt), "", std::string(kPpkIncomplete)},
      {"unknown cipher", "v3 aes", header("Encryption", "aes128-cbc"), "right", std::string(kPpkUnsupportedEncryption)},
      {"no passphrase", "v3 aes", same, "", std::string(kPpkNeedsPassphrase)},
      {"no passphrase, version 2", "v2 aes", same, "", std::string(kPpkNeedsPassphrase)},
      {"private blob not whole blocks", "v3 aes",
       [](std::string s) {
         auto at = s.find("Private-Lines: 1\n");
         auto end = s.find('\n', at + 17);
         return s.substr(0, at) + "Private-Lines: 1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAA" + s.substr(end);
       },
       "right", std::string(kPpkDataDamaged)},
      {"empty key derivation", "v3 aes", header("Key-Derivation", ""), "right", std::string(kPpkMissingKdf)},
      {"no key derivation", "v3 aes", header("Key-Derivation", std::nullopt), "right", std::string(kPpkMissingKdf)},
      {"unknown key derivation", "v3 aes", header("Key-Derivation", "scrypt"), "right", std::string(kPpkUnsupportedKdf)},
      {"parallelism 65", "v3 aes", header("Argon2-Parallelism", "65"), "right", std::string(kPpkKdfOutOfRange)},
      {"memory past 1 GiB", "v3 aes", header("Argon2-Memory", "1048577"), "right", std::string(kPpkKdfOutOfRange)},
      {"1001 passes", "v3 aes", header("Argon2-Passes", "1001"), "right", std::string(kPpkKdfOutOfRange)},
      {"memory 16 for 4 lanes", "v3 aes",
       both(header("Argon2-Memory", "16"), header("Argon2-Parallelism", "4")), "right", std::string(kPpkKdfInvalid)},
      {"no passes", "v3 aes", header("Argon2-Passes", "0"), "right", std::string(kPpkKdfInvalid)},
      {"memory 7", "v3 aes", header("Argon2-Memory", "7"), "right", std::string(kPpkKdfInvalid)},
      {"no salt", "v3 aes", header("Argon2-Salt", std::nullopt), "right", std::string(kPpkKdfFailed)},
      {"comment changed", "v3 plain", header("Comment", "commenT"), "", std::string(kPpkIntegrityFailed)},
      {"comment changed, version 2", "v2 plain", header("Comment", "commenT"), "", std::string(kPpkIntegrityFailed)},
      {"wrong passphrase", "v3 aes", same, "wrong", std::string(kPpkWrongPassphrase)},
      {"wrong passphrase, version 2", "v2 aes", same, "wrong", std::string(kPpkWrongPassphrase)},
      {"header names another algorithm", "v3 plain", rebuilt("ssh-rsa", ed_pub, ed_priv), "",
       std::string(kPpkAlgorithmMismatch)},
      {"dsa", "dsa", same, "", "PPK keys of type ssh-dss are not supported"},
      {"rsa private blob without iqmp", "rsa plain", rebuilt("ssh-rsa", rsa_pub, rsa_priv_without_iqmp), "",
       std::string(kPpkKeyTruncated)},
      {"ed25519 private key of 31 bytes", "v3 plain", rebuilt("ssh-ed25519", ed_pub, short_ed_priv), "",
       std::string(kPpkEd25519Length)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert_ppk_to_openssh(c.change(base.at(c.base)), c.passphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    // load_private_key answers the conversion's text unwrapped, for a PuTTY key text.
    const std::string changed = c.change(base.at(c.base));
    if (!changed.starts_with(kPpkPrefix)) continue;
    auto loaded = load_private_key(changed, c.passphrase.empty() ? std::nullopt : std::optional<std::string>(c.passphrase));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.text);
  }
  // The rebuilt fixture itself is sound: with the declared algorithm it converts.
  EXPECT_TRUE(convert_ppk_to_openssh(v3_plain_file("ssh-ed25519", "c", ed_pub, ed_priv), ""));
}

TEST(PpkConversion, ConcurrentArgon2ConversionsAllFinish) {
  KeyTools tools;
  auto ed = tools.ssh_keygen("ed", "ed25519");
  const std::string ppk = tools.puttygen_ppk(ed, "ed.ppk", "pw", "kdf=argon2id,memory=1024,passes=2");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { ok += convert_ppk_to_openssh(ppk, "pw").ok() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}

}  // namespace
}  // namespace halvane::keys
