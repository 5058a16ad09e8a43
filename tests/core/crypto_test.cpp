/*
 * Checks AES-256-GCM sealing and opening, PBKDF2-HMAC-SHA256 and the text taken from OpenSSL's
 * error queue. Known answers are kept as hex, turned into bytes for the calls and back into hex
 * for comparison, so a mismatch prints readably. PBKDF2 is also compared with Python's hashlib,
 * run as a child process. The error queue is state shared by the tests on a thread, so they also
 * check that a reported failure does not stay behind in it.
 */
#include "core/crypto.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

using namespace halvane::core;
using halvane::testing::run_process;
using nlohmann::json;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // High half first and in lower case, because results are compared as text with the vectors and
    // with Python's output: 0x5a gives "5a".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes unhex(std::string_view h) {
  Bytes out;
  // Takes two digits at a time; a last digit without a partner is dropped, so "abc" gives the
  // single byte ab. std::stoi throws when a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The size of the buffer is what tells the derivation how many bytes to produce. EXPECT is used
// because a gtest ASSERT cannot return from a function that has a result. The error text is taken
// from the queue only if the call failed.
Bytes derive(std::string_view pw, const Bytes& salt, std::uint64_t n, std::size_t len) {
  Bytes out(len);
  EXPECT_TRUE(pbkdf2_hmac_sha256(pw, salt, n, out)) << openssl_error_text("no text");
  return out;
}

// All fields are hex, and an empty string stands for an input that is absent. The key and nonce
// must decode to kGcmKeyLen and kGcmNonceLen bytes, since the tests build fixed-size spans from
// them by pointer.
struct GcmVector {
  const char *key, *nonce, *aad, *plain, *cipher, *tag;
};

// The AES-256 cases of the GCM paper's test vectors (McGrew and Viega, cases 13-16):
// empty input, one block, several blocks, and additional data with a partial block.
const GcmVector kGcmVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

}  // namespace

TEST(AesGcm, SealsAndOpensThePublishedVectors) {
  for (const auto& v : kGcmVectors) {
    const Bytes key = unhex(v.key), nonce = unhex(v.nonce), aad = unhex(v.aad), plain = unhex(v.plain);
    // GCM ciphertext is exactly as long as its plaintext, with the tag kept apart, so the output
    // buffer takes its size from the plaintext and is empty for the first vector.
    Bytes cipher(plain.size()), tag(kGcmTagLen);
    auto sealed = gcm_seal(std::span<const std::uint8_t, kGcmKeyLen>(key.data(), kGcmKeyLen),
                           std::span<const std::uint8_t, kGcmNonceLen>(nonce.data(), kGcmNonceLen), aad, plain,
                           cipher.data(), tag.data());
    // A value here is the failure and an empty result means success, the reverse of the Result
    // type used elsewhere.
    ASSERT_FALSE(sealed) << sealed->text;
    EXPECT_EQ(hex(cipher), v.cipher) << v.plain;
    EXPECT_EQ(hex(tag), v.tag) << v.plain;

    Bytes opened(cipher.size());
    auto failure = gcm_open(std::span<const std::uint8_t, kGcmKeyLen>(key.data(), kGcmKeyLen),
                            std::span<const std::uint8_t, kGcmNonceLen>(nonce.data(), kGcmNonceLen), aad, cipher,
                            std::span<const std::uint8_t, kGcmTagLen>(tag.data(), kGcmTagLen), opened.data());
    ASSERT_FALSE(failure) << failure->text;
    EXPECT_EQ(opened, plain);
  }
}

TEST(AesGcm, AnyChangedByteFailsTheTagAndLeavesNoPlaintext) {
  // This vector is the one with additional data, so every input has a byte to change.
  const GcmVector& v = kGcmVectors[3];
  const Bytes key = unhex(v.key), nonce = unhex(v.nonce), aad = unhex(v.aad), cipher = unhex(v.cipher),
              tag = unhex(v.tag);
  struct Case {
    const char* what;
    Bytes key, nonce, aad, cipher, tag;
  };
  std::vector<Case> cases;
  // Takes its bytes by value, so the originals stay intact for the next case. Flipping the lowest
  // bit is the smallest possible change: a tag ending in 1b ends in 1a. The positions used are the
  // last byte of the tag, additional data, nonce and key, and the first of the ciphertext.
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  cases.push_back({"tag", key, nonce, aad, cipher, flipped(tag, 15)});
  cases.push_back({"ciphertext", key, nonce, aad, flipped(cipher, 0), tag});
  cases.push_back({"additional data", key, nonce, flipped(aad, 19), cipher, tag});
  cases.push_back({"additional data left out", key, nonce, {}, cipher, tag});
  cases.push_back({"nonce", key, flipped(nonce, 11), aad, cipher, tag});
  cases.push_back({"key", flipped(key, 31), nonce, aad, cipher, tag});
  for (const auto& c : cases) {
    // Filled with 0xAA so that the zeros expected below must have been written by gcm_open; a
    // buffer that started as zeros would pass even if it were never touched.
    Bytes out(c.cipher.size(), 0xAA);
    auto failure = gcm_open(std::span<const std::uint8_t, kGcmKeyLen>(c.key.data(), kGcmKeyLen),
                            std::span<const std::uint8_t, kGcmNonceLen>(c.nonce.data(), kGcmNonceLen), c.aad,
                            c.cipher, std::span<const std::uint8_t, kGcmTagLen>(c.tag.data(), kGcmTagLen), out.data());
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(failure->stage, GcmFailure::Stage::Cipher) << c.what;
    EXPECT_EQ(out, Bytes(c.cipher.size(), 0)) << c.what;
    // The failure is reported once; a later caller does not see it again.
    EXPECT_EQ(openssl_error_text("empty"), "empty") << c.what;
  }
}

TEST(OpensslErrorText, TakesTheQueuedFailureOnceAndFallsBackWhenNone) {
  // Errors left on this thread by earlier calls would otherwise be returned in place of the
  // fallback.
  ERR_clear_error();
  EXPECT_EQ(openssl_error_text("cryptographic library failure"), "cryptographic library failure");
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  // Two errors are queued: the text must name the earlier one, and the call must empty the whole
  // queue, or the next call would report the second instead of "none".
  const std::string first = openssl_error_text("none");
  EXPECT_NE(first.find("bad decrypt"), std::string::npos) << first;
  EXPECT_EQ(openssl_error_text("none"), "none");
}

// 64 bytes are two SHA-256 outputs, so the second PBKDF2 block is checked as well as the first.
TEST(Pbkdf2, Rfc7914Vectors) {
  EXPECT_EQ(hex(derive("passwd", bytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hex(derive("Password", bytes("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2, AgreesWithPythonHashlib) {
  // The lengths fall on and around the 32-byte block: 100 needs three full blocks and 4 bytes of a
  // fourth. The 1024-byte password exceeds HMAC's 64-byte block and is therefore hashed first. The
  // salt with a NUL gives its size, as it would otherwise end at the NUL.
  struct Case {
    std::string password, salt;
    std::uint64_t iterations;
    std::size_t length;
  } cases[] = {
      {"", "salt", 1, 32},
      {"pässwörd", "", 2, 33},
      {"비밀번호", "NaCl-NaCl-NaCl-!", 1000, 1},
      {std::string(1024, 'x'), "0123456789abcdef", 3, 31},
      {"pw", std::string("\0\xff\x01", 3), 10, 64},
      {"pw", "s", 600000, 32},
      {"long output", "s", 5, 100},
  };
  json in = json::array();
  // Hex carries the NUL and the bytes that are not UTF-8 through JSON and the command line
  // unchanged. Each case becomes an array of four, which the script unpacks as p, s, n, l.
  for (const auto& c : cases) in.push_back({hex(bytes(c.password)), hex(bytes(c.salt)), c.iterations, c.length});
  auto r = run_process({"/usr/bin/python3", "-c",
                        "import hashlib, json, sys\n"
                        "for p, s, n, l in json.loads(sys.argv[1]):\n"
                        "    print(hashlib.pbkdf2_hmac('sha256', bytes.fromhex(p), bytes.fromhex(s), n, l).hex())\n",
                        in.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  // The script prints one line per case in the order given. A missing line leaves expected empty,
  // which fails the comparison.
  for (const auto& c : cases) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(hex(derive(c.password, bytes(c.salt), c.iterations, c.length)), expected) << c.password.substr(0, 10);
  }
}
