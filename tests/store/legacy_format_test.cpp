#include "store/legacy_format.h"

#include "legacy_encoder.h"
#include "store/envelope.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::hex;
using testing::text_of;

// Python's `cryptography` as an independent implementation of both formats.
constexpr const char* kOracle = R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
mode, args = sys.argv[1], [bytes.fromhex(a) for a in sys.argv[2:]]
if mode == "legacy":
    password, salt, nonce, plaintext = args
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000).derive(password)
    print((salt + nonce + AESGCM(key).encrypt(nonce, plaintext, None)).hex())
elif mode == "open-envelope":
    key, blob = args
    assert blob[:4] == b"HVN2"
    print(AESGCM(key).decrypt(blob[4:16], blob[16:], b"HVN2").hex())
)PY";

std::string oracle(const std::string& mode, const std::vector<Bytes>& args) {
  std::string command = std::string(PYTHON3) + " -c '" + kOracle + "' " + mode;
  for (const auto& a : args) command += " '" + hex(a) + "'";
  auto [out, status] = testing::run_capture(command);
  EXPECT_EQ(status, 0) << "the oracle failed: " << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(LegacyFormat, TestEncoderAgreesWithAnIndependentImplementation) {
  struct Case {
    std::string password;
    Bytes salt, nonce, plaintext;
  };
  const Case cases[] = {
      {legacy_machine_password(), Bytes(16, 0), Bytes(12, 0), {}},
      {"host:user" + std::string(kLegacyPasswordSuffix), Bytes(16, 0xAB), Bytes(12, 0x01), bytes_of("{\"k\":\"v\"}")},
      {"h\xc3\xb6st:\xe7\x94\xa8\xe6\x88\xb7" + std::string(kLegacyPasswordSuffix), testing::unhex("000102030405060708090a0b0c0d0e0f"),
       testing::unhex("f0f1f2f3f4f5f6f7f8f9fafb"), Bytes(1000, 0x5A)},
  };
  for (const auto& c : cases) {
    const Bytes mine = testing::encode_legacy(c.password, c.salt, c.nonce, c.plaintext);
    EXPECT_EQ(hex(mine), oracle("legacy", {bytes_of(c.password), c.salt, c.nonce, c.plaintext})) << c.password;
  }
}

TEST(LegacyFormat, OpensAFileTheIndependentImplementationWrote) {
  const Bytes written = testing::unhex(oracle(
      "legacy", {bytes_of(legacy_machine_password()), Bytes(16, 0x11), Bytes(12, 0x22), bytes_of("[1,2,3]")}));
  ASSERT_EQ(written.size(), 44u + 7u);
  auto opened = decrypt_legacy_store_data(written);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(*opened), "[1,2,3]");
}

TEST(LegacyFormat, EnvelopeOpensInTheIndependentImplementation) {
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
  auto sealed = seal_envelope(StorageKey(raw), bytes_of("sealed here, opened there"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(oracle("open-envelope", {Bytes(raw.begin(), raw.end()), *sealed}), hex(bytes_of("sealed here, opened there")));
}

TEST(LegacyFormat, MachinePasswordIsHostSeparatorUserSuffix) {
  struct Case {
    std::string host, user, expected;
  };
  const std::string sfx(kLegacyPasswordSuffix);
  const Case cases[] = {
      {"build-01", "alice", "build-01:alice" + sfx},
      {"", "alice", "UNKNOWN:alice" + sfx},
      {"build-01", "", "build-01:unknown" + sfx},
      {"build-01", "bad\xff", "build-01:unknown" + sfx},
      {"h\xffst", "alice", "h\xef\xbf\xbdst:alice" + sfx},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_machine_password(c.host, c.user), c.expected) << c.host << "/" << c.user;
  EXPECT_EQ(kLegacyPasswordSuffix.size(), 16u);
}

TEST(LegacyFormat, RefusesWrongPasswordsAndAlteredFiles) {
  const Bytes file = testing::encode_legacy("secret settings");
  auto wrong = decrypt_legacy_store_data("another-host:alice" + std::string(kLegacyPasswordSuffix), file);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kDecryptionFailedText);
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{27}, std::size_t{28}, file.size() - 1}) {
    Bytes bad = file;
    bad[i] ^= 1;
    auto r = decrypt_legacy_store_data(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error(), kDecryptionFailedText);
  }
  auto short_file = decrypt_legacy_store_data(Bytes(file.begin(), file.begin() + 43));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error(), kDataTooShortText);
}

// A legacy salt may begin with the envelope's magic by chance; such a file still opens.
TEST(LegacyFormat, ALegacyFileThatBeginsWithTheMagicStillOpens) {
  Bytes salt = bytes_of("HVN2");
  salt.resize(16, 0x42);
  const Bytes file = testing::encode_legacy(legacy_machine_password(), salt, Bytes(12, 3), bytes_of("lucky salt"));
  std::array<std::uint8_t, 32> raw{};
  const StorageKeyOutcome key{StorageKey(raw)};
  auto opened = decrypt_store_data([&]() -> const StorageKeyOutcome& { return key; }, file);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(*opened), "lucky salt");
}

}  // namespace
}  // namespace halvane::store
