/*
 * Checks the sealed envelope that store data is kept in, and how reading falls back to the legacy
 * format. The direct tests pass a key to seal_envelope and decrypt_envelope; the others go through
 * encrypt_store_data and decrypt_store_data, which get the key from a source callback. An envelope
 * is the four bytes HVN2, a 12-byte nonce and the sealed text with 16 bytes more, so its size is
 * the text plus 32. Bytes that do not open as an envelope are judged by the legacy reader, and the
 * expected error texts depend on that order.
 */
#include "store/envelope.h"

#include "legacy_encoder.h"
#include "store/legacy_format.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

using testing::bytes_of;
using testing::text_of;

// Every byte of the key has the same value, so two different fills give two different keys.
StorageKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return StorageKey(b);
}

// A key source that counts how often the key was asked for.
struct FixedKey {
  // The source hands out a reference to this member and captures this, so the FixedKey must stay
  // in place and outlive every source made from it.
  StorageKeyOutcome outcome;
  int asked = 0;
  StorageKeySource source() {
    return [this]() -> const StorageKeyOutcome& {
      ++asked;
      return outcome;
    };
  }
};

constexpr std::string_view kKeyBroken = "The storage key file is damaged.";

TEST(Envelope, SealsAndOpens) {
  const StorageKey key = key_of(7);
  // The last text passes its length because a view built from the bare literal would end at the
  // first NUL. The empty text gives the smallest envelope, 32 bytes.
  for (std::string_view text : {std::string_view(""), std::string_view("x"), std::string_view("{\"a\":1}"),
                                std::string_view("\0\xff\0", 3)}) {
    SCOPED_TRACE(testing::hex(bytes_of(text)));
    auto sealed = seal_envelope(key, bytes_of(text));
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_EQ(sealed->size(), text.size() + 32);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "HVN2");
    auto opened = decrypt_envelope(key, *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(text_of(*opened), text);
  }
}

TEST(Envelope, EverySealHasAFreshNonce) {
  const StorageKey key = key_of(7);
  auto a = seal_envelope(key, bytes_of("same"));
  auto b = seal_envelope(key, bytes_of("same"));
  ASSERT_TRUE(a && b);
  // Bytes 4 to 15 are the nonce. Key and text are the same in both calls, so only a new nonce for
  // each seal can make these ranges differ.
  EXPECT_NE(std::vector(a->begin() + 4, a->begin() + 16), std::vector(b->begin() + 4, b->begin() + 16));
  EXPECT_EQ(text_of(*decrypt_envelope(key, *a)), "same");
  EXPECT_EQ(text_of(*decrypt_envelope(key, *b)), "same");
}

TEST(Envelope, DecryptEnvelopeRefusesWhatIsNotAnEnvelope) {
  const StorageKey key = key_of(7);
  auto sealed = seal_envelope(key, bytes_of("payload"));
  ASSERT_TRUE(sealed);
  struct Case {
    std::string name;
    testing::Bytes bytes;
    std::string_view text;
  };
  // The second case is 4 + 27 = 31 bytes, one short of an empty envelope. The third is 44 bytes,
  // long enough, so only its magic can be the reason for refusal.
  const Case cases[] = {
      {"empty", {}, kNotCurrentFormatText},
      {"magic and 27 bytes", bytes_of(std::string("HVN2") + std::string(27, 'x')), kNotCurrentFormatText},
      {"no magic", bytes_of(std::string("HVN3") + std::string(40, 'x')), kNotCurrentFormatText},
      {"other key", *sealed, kDecryptionFailedText},
  };
  for (const auto& c : cases) {
    // The key is picked by the case's name: renaming "other key" would open that envelope with its
    // own key and fail the test.
    auto r = decrypt_envelope(c.name == "other key" ? key_of(8) : key, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

// No altered byte goes unnoticed. Through decrypt_store_data an altered envelope falls
// through to the legacy reader, whose verdict is what the caller sees: too short for
// the legacy format below 44 bytes, a failed decryption from there on.
TEST(Envelope, EveryFlippedByteFails) {
  FixedKey key{key_of(3)};
  // Texts of 0, 11, 12 and 35 bytes seal to 32, 43, 44 and 67 bytes, which puts two lengths on
  // each side of the legacy minimum of 44.
  for (std::string_view text : {std::string_view(""), std::string_view("eleven char"), std::string_view("twelve chars"),
                                std::string_view("a longer plaintext for good measure")}) {
    auto sealed = seal_envelope(*key.outcome, bytes_of(text));
    ASSERT_TRUE(sealed);
    const std::string_view through_store = sealed->size() < 44 ? kDataTooShortText : kDecryptionFailedText;
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      SCOPED_TRACE("length " + std::to_string(sealed->size()) + ", byte " + std::to_string(i));
      auto bad = *sealed;
      bad[i] ^= 0x80;
      auto direct = decrypt_envelope(*key.outcome, bad);
      ASSERT_FALSE(direct);
      // A flip in bytes 0 to 3 breaks the magic, so nothing is decrypted; from byte 4 on, the
      // nonce or the sealed part is wrong and decryption itself fails.
      EXPECT_EQ(direct.error(), i < 4 ? kNotCurrentFormatText : kDecryptionFailedText);
      // Each legacy attempt costs a full key derivation; the two lengths around the
      // boundary show the rule.
      if (sealed->size() > 44) continue;
      auto r = decrypt_store_data(key.source(), bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), through_store);
    }
  }
}

TEST(Envelope, DecryptStoreDataReadsBothFormats) {
  FixedKey key{key_of(9)};
  auto sealed = encrypt_store_data(key.source(), bytes_of("current"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(text_of(*decrypt_store_data(key.source(), *sealed)), "current");

  const auto legacy = testing::encode_legacy("from an older release");
  // The two calls above may have asked for the key already, so the count restarts here to cover
  // the legacy read alone.
  key.asked = 0;
  auto opened = decrypt_store_data(key.source(), legacy);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(*opened), "from an older release");
  EXPECT_EQ(key.asked, 0) << "bytes without the magic never need the storage key";

  struct Case {
    std::string name;
    testing::Bytes bytes;
    std::string_view text;
  };
  // Starting with HVN2 does not make an envelope: 4 and 24 bytes are too few, so the legacy length
  // rule answers. The last case seals 21 bytes into 53, past 44, so its wrong key ends as a failed
  // decryption.
  const Case cases[] = {
      {"empty", {}, kDataTooShortText},
      {"HVN2 alone", bytes_of("HVN2"), kDataTooShortText},
      {"HVN2 and 20 bytes", bytes_of(std::string("HVN2").append(20, '\0')), kDataTooShortText},
      {"43 bytes", testing::Bytes(43, 1), kDataTooShortText},
      {"44 bytes of noise", testing::Bytes(44, 1), kDecryptionFailedText},
      {"envelope under another key", *seal_envelope(key_of(10), bytes_of(std::string("x").append(20, 'y'))),
       kDecryptionFailedText},
  };
  for (const auto& c : cases) {
    auto r = decrypt_store_data(key.source(), c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
}

TEST(Envelope, WithoutAUsableKeyOnlyLegacyFilesOpen) {
  FixedKey broken{core::err(std::string(kKeyBroken))};
  auto sealed = encrypt_store_data(broken.source(), bytes_of("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), kKeyBroken);

  // Sealed with a key passed directly, since the broken source could not provide one. At 27 + 32 =
  // 59 bytes it is long enough for a legacy attempt, so the key's error must be returned before
  // that fallback.
  auto envelope = seal_envelope(key_of(1), bytes_of("sealed before the key broke"));
  ASSERT_TRUE(envelope);
  auto r = decrypt_store_data(broken.source(), *envelope);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kKeyBroken) << "an envelope reports the key's trouble, not the legacy text";

  auto legacy = decrypt_store_data(broken.source(), testing::encode_legacy("still readable"));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(text_of(*legacy), "still readable");

  auto noise = decrypt_store_data(broken.source(), testing::Bytes(50, 2));
  ASSERT_FALSE(noise);
  EXPECT_EQ(noise.error(), kDecryptionFailedText) << "bytes without the magic answer the legacy text";
}

}  // namespace
}  // namespace halvane::store
