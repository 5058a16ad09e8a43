// The device identity file and the signed device block of connect requests.

#include "connector/device_identity.h"
#include "core/base64.h"
#include "peers/gateway_fake/fake_gateway.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

namespace halvane::connector {
namespace {

using nlohmann::json;

// Gives each test an empty home folder and the identity path inside it, so no identity is carried
// from one test to the next.
class DeviceIdentityFile : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in declaration order, and the path is
  // worked out from the home folder in force at that moment.
  testing::TempHome home;
  std::filesystem::path path = device_identity_path();

  // Reads the file anew on each call, so a test sees what the last load wrote. A missing or broken
  // file makes the parser throw, which gtest reports as a failure.
  json file() {
    std::ifstream in(path);
    return json::parse(in);
  }
  // Creates the folders first, since no load may have made them yet. The temporary stream closes
  // at the end of the statement, so the text is in the file before the next load.
  void write(const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(DeviceIdentityFile, CreatesOneIdentityAndReadsItBack) {
  EXPECT_EQ(path, home.path() / ".local/share/vyr-halvane/device-identity.json");
  // Taken before the identity is made, so the creation time can be checked without a fixed clock.
  auto before = now_ms();
  DeviceIdentity first = load_or_create_device_identity(path).value();
  json j = file();
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(first.device_id.size(), 64u);
  EXPECT_EQ(first.device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding. The "="
  // added below brings that to 44, a multiple of four.
  EXPECT_EQ(first.public_key_raw_b64url.size(), 43u);
  EXPECT_GE(first.created_at_ms, before);
  auto pub = core::base64_decode(first.public_key_raw_b64url + "=", core::Base64Alphabet::UrlSafe);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 32u);
  // The stored key is sealed, not the plain 83-byte document.
  auto stored = core::base64_decode(j["privateKeyPkcs8B64"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->size(), 83u);
  // Compared for equality, so an extra permission for group or others fails as well as a missing
  // one for the owner.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The second load has to come from the file: a newly made key would differ in both id and seed.
  DeviceIdentity again = load_or_create_device_identity(path).value();
  EXPECT_EQ(again.device_id, first.device_id);
  EXPECT_EQ(again.seed, first.seed);
}

// A key stored in plain form is still accepted, but loading it also rewrites the file with the key
// sealed.
TEST_F(DeviceIdentityFile, ReadsThePlainDocumentAndSealsIt) {
  DeviceIdentity made = load_or_create_device_identity(path).value();
  auto pub = core::base64_decode(made.public_key_raw_b64url + "=", core::Base64Alphabet::UrlSafe);
  auto document = build_pkcs8_v2(made.seed, *pub);
  ASSERT_EQ(document.size(), 83u);
  // 83 bytes make 28 groups of three, the last one padded, and 28 times 4 is 112.
  EXPECT_EQ(core::base64_encode(document).size(), 112u);
  json j = file();
  j["privateKeyPkcs8B64"] = core::base64_encode(document);
  j["deviceId"] = "not-the-hash";  // used as it is: the key decides
  write(j.dump(2));
  DeviceIdentity read = load_or_create_device_identity(path).value();
  EXPECT_EQ(read.device_id, "not-the-hash");
  EXPECT_EQ(read.seed, made.seed);
  // The file is read again here, as the sealed form is what the load above left on disk.
  EXPECT_NE(core::base64_decode(file()["privateKeyPkcs8B64"].get<std::string>())->size(), 83u);
}

// Files that can be read but hold no usable key are replaced by a new identity, and that identity
// is saved.
TEST_F(DeviceIdentityFile, ReplacesUnusableFiles) {
  DeviceIdentity made = load_or_create_device_identity(path).value();
  auto pub = *core::base64_decode(made.public_key_raw_b64url + "=", core::Base64Alphabet::UrlSafe);
  auto mismatched = build_pkcs8_v2(made.seed, pub);
  mismatched.back() ^= 1;  // a public key that is not the seed's
  std::vector<std::uint8_t> v1(mismatched.begin(), mismatched.begin() + 48);
  // In this encoding the second byte is the length of what follows: 0x2e is 46, and with the two
  // header bytes that makes the 48 bytes kept above.
  v1[1] = 0x2e;  // a version-1 document without the public key
  json base = file();
  // The first text parses but has no fields, the second does not parse at all; the ones added
  // below are complete files in which only the key is bad.
  std::vector<std::string> bad_files = {"{}", "not json"};
  for (const auto& key : {core::base64_encode(mismatched), core::base64_encode(v1), std::string("@@@")}) {
    json j = base;
    j["privateKeyPkcs8B64"] = key;
    bad_files.push_back(j.dump());
  }
  // Starts with the original id, so insert fails if a bad file brings back that identity or one
  // made for an earlier file.
  std::set<std::string> ids{made.device_id};
  for (const auto& text : bad_files) {
    write(text);
    DeviceIdentity fresh = load_or_create_device_identity(path).value();
    EXPECT_TRUE(ids.insert(fresh.device_id).second) << text;
    // A second load with the same id shows that the replacement was written, not just returned.
    EXPECT_EQ(load_or_create_device_identity(path).value().device_id, fresh.device_id);
  }
}

// A file that exists but cannot be read is not a missing or broken identity: replacing
// it would make the gateway see a new device. The folder in the file's place reads with
// EISDIR, an I/O failure that (unlike chmod 000) stops root as well.
TEST_F(DeviceIdentityFile, UnreadableFileFailsTheLoadAndIsKept) {
  std::filesystem::create_directories(path);
  auto loaded = load_or_create_device_identity(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("Device identity unreadable"), std::string::npos) << loaded.error();
  EXPECT_TRUE(std::filesystem::is_directory(path));

  // Once readable again the same identity comes back.
  std::filesystem::remove(path);
  // With the folder gone the path is simply missing, which, unlike an unreadable file, does allow
  // a new identity to be made.
  DeviceIdentity made = load_or_create_device_identity(path).value();
  EXPECT_EQ(load_or_create_device_identity(path).value().device_id, made.device_id);
}

// Six loads race on a missing file. If two of them each made and returned a key of their own, the
// set would hold more than one id.
TEST_F(DeviceIdentityFile, ConcurrentFirstUsesMakeOneIdentity) {
  std::vector<std::future<std::string>> uses;
  // The async policy forces separate threads; a deferred task would wait for get() and the loads
  // would run one after another.
  for (int i = 0; i < 6; ++i)
    uses.push_back(std::async(std::launch::async, [&] { return load_or_create_device_identity(path).value().device_id; }));
  std::set<std::string> ids;
  for (auto& u : uses) ids.insert(u.get());
  EXPECT_EQ(ids.size(), 1u);
}

// A payload or params object is searched before the top level, and nested payloads are followed,
// so "inner" beats "outer". Once a payload object exists the top level is not used, even if the
// payload has no nonce. A nonce must be a string.
TEST(ChallengeNonce, FindsNonceAndTime) {
  struct Case {
    const char* text;
    std::optional<std::string> nonce;
    // ts goes before timestamp, and a ts that is not a whole number gives no time instead of
    // falling back to timestamp. Digits in a string count, with an optional plus, so "+42" is 42.
    std::optional<std::uint64_t> ts;
  };
  const Case cases[] = {
      {R"({"type":"event","payload":{"nonce":"n1","ts":1700}})", "n1", 1700},
      {R"({"params":{"nonce":"n2"}})", "n2", std::nullopt},
      {R"({"nonce":"n3","timestamp":"+42"})", "n3", 42},
      {R"({"payload":{"other":1},"nonce":"top"})", std::nullopt, std::nullopt},
      {R"({"nonce":7})", std::nullopt, std::nullopt},
      {R"({"payload":{"nonce":"n4","ts":"123"}})", "n4", 123},
      {R"({"payload":{"nonce":"n5","ts":1.5,"timestamp":9}})", "n5", std::nullopt},
      {R"({"payload":{"payload":{"nonce":"inner"},"nonce":"outer"}})", "inner", std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = extract_challenge_nonce(c.text);
    EXPECT_EQ(r ? std::optional<std::string>(r->nonce) : std::nullopt, c.nonce) << c.text;
    // A time exists only together with a nonce, so rows without a result have nothing more to
    // compare.
    if (r) {
      EXPECT_EQ(r->ts, c.ts) << c.text;
    }
  }
}

// The signature is checked by a separate Python verifier, so an error shared by our own signing
// and checking code could not hide.
TEST_F(DeviceIdentityFile, SignsTheV3PayloadVerifiablyBySecondImplementation) {
  DeviceIdentity id = load_or_create_device_identity(path).value();
  SignParams p;
  p.token = "tok";
  p.nonce = "nonce-1";
  p.scopes = {"operator.read", "operator.write"};
  p.signed_at = 1234;
  json block = sign_connect_payload(id, p);
  EXPECT_EQ(block["id"], id.device_id);
  EXPECT_EQ(block["signedAt"], 1234);
  EXPECT_EQ(block["nonce"], "nonce-1");
  // 64 bytes are 512 bits, which need 86 base64 characters without padding.
  EXPECT_EQ(block["signature"].get<std::string>().size(), 86u);
  // Parts that p does not set come from the defaults of SignParams. The order is fixed and the
  // last field is empty, so the text ends in a bar: 10 bars separate 11 fields.
  std::string payload = "v3|" + id.device_id + "|node-host|node|node|operator.read,operator.write|1234|tok|nonce-1|windows|";
  EXPECT_EQ(v3_payload(id.device_id, p, 1234), payload);
  EXPECT_EQ(std::count(payload.begin(), payload.end(), '|'), 10);
  EXPECT_TRUE(peers::python_ed25519_verify(payload, id.public_key_raw_b64url, block["signature"]));
  // Guards against a verifier that accepts anything.
  EXPECT_FALSE(peers::python_ed25519_verify(payload + "x", id.public_key_raw_b64url, block["signature"]));

  p.scopes.clear();
  // Without a set time the block is stamped with the current one.
  p.signed_at.reset();
  auto before = now_ms();
  json now_block = sign_connect_payload(id, p);
  EXPECT_GE(now_block["signedAt"].get<std::uint64_t>(), before);
  // Empty scopes still keep their place, seen as two bars in a row, and the time is the 5 passed
  // in, not one taken from p.
  EXPECT_NE(v3_payload(id.device_id, p, 5).find("|node||5|"), std::string::npos);

  // A blank device token counts as none, so the gateway token is used. Any other is sent exactly
  // as given, spaces included, and the gateway token is then left out.
  auto prepared = sign_connect_payload_with_scopes(id, "gw-secret-0042", p, std::string("  "), "Halvane");
  EXPECT_EQ(prepared.auth, json({{"token", "gw-secret-0042"}}));
  auto with_device = sign_connect_payload_with_scopes(id, "gw-secret-0042", p, std::string(" dt "), "Halvane");
  EXPECT_EQ(with_device.auth, json({{"deviceToken", " dt "}}));
}

}  // namespace
}  // namespace halvane::connector
