/*
 * Exercises the bridge's credential handling: choosing the token, locating, reading and publishing
 * the credential file, and computing and checking the proof. A published file carries the bound
 * port and the token as JSON, and the reading tests pin down when such a file is accepted. Token,
 * bound port, ready flag, repair count and environment variables are process-wide, so tests set
 * what they need first, and an expectation such as a repair count of zero holds only where no
 * earlier test changed it.
 */
#include "bridge/bridge_auth.h"

#include "core/white_space.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace halvane::bridge {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Uses lstat so that a symlink reports its own mode, not its target's. The mask 07777 drops the
// file type bits but keeps the sticky bit along with the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// --- token --------------------------------------------------------------------------

struct TokenCase {
  const char* name;
  const char* env;  // nullptr: unset
  bool used;
  // Set only for a value that is present but too short: a blank one counts as unset and is passed
  // over silently.
  bool warns;
};

class BridgeTokenTest : public ::testing::TestWithParam<TokenCase> {};

// The token is picked on the first bridge_token() call and then kept, so each case needs a process
// of its own for its environment value to count.
TEST_P(BridgeTokenTest, EnvironmentTokenNeedsThirtyTwoBytes) {
  auto sink = std::make_shared<testing::LogLines>();
  log::reset_for_tests();
  // The sink has to be in place before the first bridge_token() call, because the warning is
  // looked for in what that call logs.
  log::install_sink(sink);
  const auto& c = GetParam();
  if (c.env) ::setenv(kBridgeTokenEnv, c.env, 1); else ::unsetenv(kBridgeTokenEnv);
  const std::string& token = bridge_token();
  if (c.used) {
    EXPECT_EQ(token, std::string(core::trim_white_space(c.env)));
  } else {
    EXPECT_EQ(token.rfind("bridge-", 0), 0u);
    EXPECT_EQ(token.size(), 43u);
  }
  EXPECT_EQ(&bridge_token(), &token) << "one token for the life of the process";
  EXPECT_EQ(sink->has("is shorter than 32 characters; using a random token instead"), c.warns);
}

// Length counts after trimming: the third value is 33 bytes with its blanks and 31 without, so it
// is refused, while the fourth is 34 raw and 32 trimmed, so it is used.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeTokenTest,
                         ::testing::Values(TokenCase{"Unset", nullptr, false, false},
                                           TokenCase{"Blank", "   \t ", false, false},
                                           TokenCase{"ThirtyOneBytes", " 0123456789012345678901234567890 ", false, true},
                                           TokenCase{"ThirtyTwoBytes", " 01234567890123456789012345678901 ", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- path ---------------------------------------------------------------------------

TEST(BridgeCredentialPath, OverrideMustBeAbsoluteAndDefaultLivesInTheProfile) {
  TempHome home;
  ::unsetenv(kBridgeTokenFileEnv);
  auto def = bridge_credential_path();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*def.value, home.path() / ".tidewell" / "bridge-auth" / "openclaw-bridge.token");

  ::setenv(kBridgeTokenFileEnv, "  /x/y.token ", 1);
  EXPECT_EQ(*bridge_credential_path().value, fs::path("/x/y.token"));

  ::setenv(kBridgeTokenFileEnv, "rel/y.token", 1);
  auto rel = bridge_credential_path();
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error.kind, IoKind::InvalidInput);
  EXPECT_EQ(rel.error.message, "credential override must be absolute");
  auto published = publish_bridge_credential();
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Bridge credential path unavailable: credential override must be absolute");
  // The data folder must not exist either, which shows that publishing gave up before creating
  // anything there.
  EXPECT_FALSE(fs::exists(home.data_dir())) << "no fallback to the default path";
}

// --- reading ------------------------------------------------------------------------

class CredentialFile : public ::testing::Test {
 protected:
  // The folder's mode is set explicitly because create_directories is subject to the umask, and
  // the reader turns down folders that group or others may write to.
  void SetUp() override {
    dir = home.path() / "auth";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    file = dir / "cred";
  }
  void put(const std::string& text, mode_t mode = 0600) {
    testing::write_file(file, text);
    ::chmod(file.c_str(), mode);
  }
  TempHome home;
  fs::path dir, file;
};

TEST_F(CredentialFile, ReadsTrimmedTextUpToTheLimit) {
  // A text of 4096 bytes is read whole and one of 4097 is refused rather than cut off. Text that
  // is empty after trimming gives the same message as an oversized one, and bytes that are not
  // UTF-8 give their own.
  struct Case {
    std::string text;
    std::optional<std::string> read;
    const char* error;
  } cases[] = {
      {"{\"port\":1,\"token\":\"t\",\"version\":2}\n", "{\"port\":1,\"token\":\"t\",\"version\":2}", nullptr},
      {std::string(4096, 'a'), std::string(4096, 'a'), nullptr},
      {std::string(4097, 'a'), std::nullopt, "invalid credential file"},
      {" \n\t ", std::nullopt, "invalid credential file"},
      {"tok\xff\xfe", std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = read_credential_file(file);
    if (c.read) {
      ASSERT_TRUE(r.ok()) << r.error.message;
      EXPECT_EQ(*r.value, *c.read);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error.kind, IoKind::InvalidData);
      EXPECT_EQ(r.error.message, c.error);
    }
  }
}

TEST_F(CredentialFile, RefusesFilesAnotherUserCouldHavePlanted) {
  put("planted-token", 0600);
  fs::path real = dir / "real";
  testing::write_file(real, "real-token");
  ::chmod(real.c_str(), 0600);

  // A link at the path, whatever it points to.
  fs::remove(file);
  fs::create_symlink(real, file);
  auto linked = read_credential_file(file);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error.message, kNotPrivateText);
  fs::remove(file);

  // Writable by group or others.
  for (mode_t m : {0620, 0602, 0666}) {
    put("planted-token", m);
    auto r = read_credential_file(file);
    ASSERT_FALSE(r.ok()) << std::oct << m;
    EXPECT_EQ(r.error.message, kNotPrivateText);
  }
  // Readable by others is not a forgery, only drift (the publisher repairs it).
  put("token", 0644);
  EXPECT_TRUE(read_credential_file(file).ok());
  // Matching is stricter than reading: the text is the same, but a mode of 0644 already counts as
  // a mismatch.
  EXPECT_FALSE(credential_file_matches(file, "token"));

  // A folder others may write to, without the sticky bit.
  put("token", 0600);
  ::chmod(dir.c_str(), 0777);
  // Write permission on a folder is enough to rename or delete entries in it, whatever the mode of
  // the file, so the file's 0600 does not help here.
  EXPECT_FALSE(read_credential_file(file).ok());
  ::chmod(dir.c_str(), 01777);
  // With the sticky bit, only the owner of the file or folder, or a privileged process, may
  // replace the entry, so the same open mode is accepted.
  EXPECT_TRUE(read_credential_file(file).ok());
  // Its group may write to it: a member of the group could swap the file as well.
  ::chmod(dir.c_str(), 0770);
  EXPECT_FALSE(read_credential_file(file).ok());
  ::chmod(dir.c_str(), 0750);
  EXPECT_TRUE(read_credential_file(file).ok());

  // A folder that is not a file at all.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(read_credential_file(file).ok());
}

TEST(BridgePort, TheUsualPortGivesWayToAPortNumberInTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t expected;
  } cases[] = {
      {nullptr, 18891}, {"", 18891},   {"40123", 40123}, {" 40123 ", 40123}, {"1", 1},
      {"65535", 65535}, {"0", 18891}, {"65536", 18891}, {"-1", 18891},     {"12a", 18891}, {"999999", 18891},
  };
  // Whitespace around the number is dropped and the rest must be a whole decimal number from 1 to
  // 65535; other values, such as 65536 or 12a, fall back to 18891 without an error.
  for (const auto& c : cases) {
    if (c.value) ::setenv(kBridgePortEnv, c.value, 1);
    else ::unsetenv(kBridgePortEnv);
    EXPECT_EQ(default_bridge_port(), c.expected) << (c.value ? c.value : "unset");
    EXPECT_EQ(parse_credential_text("plain-token")->port, c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kBridgePortEnv);
}

TEST_F(CredentialFile, MissingFileIsRetriedBeforeNotFound) {
  auto start = std::chrono::steady_clock::now();
  auto r = read_credential_file(file);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.kind, IoKind::NotFound);
  // The reader spends at least this long on retries before it reports the file missing. Only a
  // lower bound is checked, because a loaded machine may take longer.
  EXPECT_GE(took, std::chrono::milliseconds(85));
}

TEST(CredentialText, ParsesJsonOrPlainToken) {
  // Text that starts with a brace must be a valid object with an integer port from 1 to 65535 and
  // a string token that is not blank; it is not retried as a plain token. Other text, even the
  // array [1,2], is taken whole as the token with the default port.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    const char* token;
  } cases[] = {
      {"{\"port\":40000,\"token\":\" abc \",\"version\":2}", 40000, "abc"},
      {"{\"token\":\"abc\",\"port\":65535,\"extra\":[1]}", 65535, "abc"},
      {"plain-token-text", 18891, "plain-token-text"},
      {"{\"port\":0,\"token\":\"abc\"}", std::nullopt, nullptr},
      {"{\"port\":65536,\"token\":\"abc\"}", std::nullopt, nullptr},
      {"{\"port\":1.5,\"token\":\"abc\"}", std::nullopt, nullptr},
      {"{\"port\":\"1\",\"token\":\"abc\"}", std::nullopt, nullptr},
      {"{\"port\":1}", std::nullopt, nullptr},
      {"{\"port\":1,\"token\":\"   \"}", std::nullopt, nullptr},
      {"{\"port\":1,\"token\":7}", std::nullopt, nullptr},
      {"{not json", std::nullopt, nullptr},
      {"[1,2]", 18891, "[1,2]"},
  };
  for (const auto& c : cases) {
    auto got = parse_credential_text(c.text);
    if (!c.port) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->port, *c.port) << c.text;
    EXPECT_EQ(got->token, c.token) << c.text;
  }
}

TEST(CredentialText, JsonIsCompactInKeyOrder) {
  // The token holds one quote and one backslash, and each gains a backslash in the output. The
  // exact text matters because the publisher tests compare the file with this function's result.
  EXPECT_EQ(bridge_credential_json("a\"b\\c", 18891), R"({"port":18891,"token":"a\"b\\c","version":2})");
}

// --- publishing ---------------------------------------------------------------------

TEST(CredentialPublisher, WritesPrivatelyAndRepairsDrift) {
  TempHome home;
  ::unsetenv(kBridgeTokenFileEnv);
  BRIDGE_BOUND_PORT = 18891;
  auto published = publish_bridge_credential();
  ASSERT_TRUE(published) << published.error();
  const fs::path path = *published;
  const std::string text = bridge_credential_json(bridge_token(), 18891);
  EXPECT_EQ(testing::read_file(path), text);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_TRUE(CREDENTIAL_FILE_READY.load());
  EXPECT_EQ(CREDENTIAL_REPAIR_COUNT.load(), 0u);

  // Current already: nothing written, nothing counted.
  auto again = check_credential_drift();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again.value);

  // Readable by others: drift, repaired to 0600.
  ::chmod(path.c_str(), 0644);
  auto loose = check_credential_drift();
  ASSERT_TRUE(loose.ok()) << loose.error.message;
  EXPECT_TRUE(*loose.value);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(CREDENTIAL_REPAIR_COUNT.load(), 1u);

  // Loosened folders are tightened again.
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(home.data_dir().c_str(), 0755);
  fs::remove(path);
  ASSERT_TRUE(check_credential_drift().ok());
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(CREDENTIAL_REPAIR_COUNT.load(), 2u);

  // Another process's text, and a link planted at the path: replaced, the link's
  // target left alone.
  testing::write_file(path, "{\"port\":1,\"token\":\"other\",\"version\":2}");
  ASSERT_TRUE(*check_credential_drift().value);
  EXPECT_EQ(testing::read_file(path), text);
  fs::path elsewhere = home.path() / "elsewhere";
  testing::write_file(elsewhere, "keep me");
  fs::remove(path);
  fs::create_symlink(elsewhere, path);
  ASSERT_TRUE(*check_credential_drift().value);
  // The link is replaced by a regular file rather than written through, or the text would have
  // ended up in elsewhere.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(testing::read_file(path), text);
  EXPECT_EQ(testing::read_file(elsewhere), "keep me");
  // One repair each for the loose mode, the removed file, the foreign text and the link.
  EXPECT_EQ(CREDENTIAL_REPAIR_COUNT.load(), 4u);

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "openclaw-bridge.token");
}

TEST(CredentialPublisher, ExitRemovesOnlyOurOwnFileAndStopsPublishing) {
  TempHome home;
  ::unsetenv(kBridgeTokenFileEnv);
  // Never bound: nothing is touched.
  fs::path path = *bridge_credential_path().value;
  testing::write_file(path, "someone-else");
  remove_bridge_credential_on_exit();
  EXPECT_TRUE(fs::exists(path));

  BRIDGE_BOUND_PORT = 40001;
  ASSERT_TRUE(publish_bridge_credential());
  auto sink = std::make_shared<testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(sink);
  remove_bridge_credential_on_exit();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(sink->has("[openclaw-bridge] credential file removed on exit"));
  EXPECT_FALSE(CREDENTIAL_FILE_READY.load());

  // Withdrawn: a drift check that runs afterwards leaves the path alone.
  auto late = check_credential_drift();
  // A check made late during shutdown reports success with nothing repaired; otherwise it would
  // take the removed file for drift and write it again.
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late.value);
  EXPECT_FALSE(fs::exists(path));
}

TEST(CredentialPublisher, ExitLeavesAnotherProcessesCredential) {
  TempHome home;
  ::unsetenv(kBridgeTokenFileEnv);
  BRIDGE_BOUND_PORT = 40002;
  ASSERT_TRUE(publish_bridge_credential());
  fs::path path = *bridge_credential_path().value;
  // Ownership is judged by content: this text differs from what the process published, so the file
  // now counts as someone else's.
  testing::write_file(path, "{\"port\":5,\"token\":\"other\",\"version\":2}");
  auto sink = std::make_shared<testing::LogLines>();
  log::reset_for_tests();
  log::install_sink(sink);
  remove_bridge_credential_on_exit();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(sink->has("credential file"));
}

// --- proof --------------------------------------------------------------------------

TEST(BridgeProof, MatchesAnIndependentHmac) {
  // python3: hmac.new(b'bridge-test-token', label + b'\n18891\n' + b'ab'*32, sha256)
  const std::string challenge(64, 'a');
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(compute_bridge_proof("bridge-test-token", 18891, ab),
            "17efe9e0cb5b5613e52c6824a810eb35b747c4770e1874754778a6191b21b888");
  EXPECT_EQ(bridge_proof_message(7, "AB"), "halvane/bridge-listener/proof\n7\nAB");
  // The port is part of the authenticated message, so a proof made for one port does not hold for
  // another.
  EXPECT_NE(compute_bridge_proof("k", 1, challenge), compute_bridge_proof("k", 2, challenge));
  EXPECT_EQ(compute_bridge_proof("k", 1, challenge), compute_bridge_proof("k", 1, challenge));
}

TEST(BridgeProof, VerificationAcceptsOnlyTheRightBytes) {
  const std::string challenge(64, 'c');
  const std::string good = compute_bridge_proof("tok", 9, challenge);
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A proof is 64 hex digits in either case, with surrounding whitespace allowed. Shorter, longer
  // or non-hex text has to yield false, and so does a well-formed proof made with another key or
  // port.
  struct Case {
    std::string proof;
    bool ok;
  } cases[] = {
      {good, true},
      {upper, true},
      {"  " + good + "\n", true},
      {compute_bridge_proof("other", 9, challenge), false},
      {compute_bridge_proof("tok", 10, challenge), false},
      {good.substr(0, 63), false},
      {good + "00", false},
      {std::string(258, 'a'), false},
      {good.substr(0, 62) + "zz", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_bridge_proof("tok", 9, challenge, c.proof), c.ok) << c.proof;
}

TEST(BridgeProof, ChallengeIsThirtyTwoToOneTwentyEightHexDigits) {
  // Both cases of hex digit are accepted, from 32 to 128 of them. Unlike a proof, a challenge is
  // not trimmed: 40 digits and a blank are refused.
  struct Case {
    std::string challenge;
    bool ok;
  } cases[] = {
      {std::string(31, 'a'), false}, {std::string(32, 'a'), true},  {std::string(128, 'F'), true},
      {std::string(129, 'a'), false}, {std::string(39, 'a') + "g", false}, {"", false},
      {std::string(40, 'a') + " ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_challenge(c.challenge), c.ok) << c.challenge;
  std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode_lower(bytes), "000fa0ff");
}

TEST(BridgeBearer, ExactSchemeAndToken) {
  // The comparison is exact: the scheme in this case, one space, then the token, so a second space
  // or a trailing one fails.
  struct Case {
    const char* header;
    bool ok;
  } cases[] = {
      {"Bearer tok-123", true},   {"bearer tok-123", false}, {"Bearer  tok-123", false},
      {"Bearer tok-123 ", false}, {"Bearer tok-124", false}, {"tok-123", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.header, "tok-123"), c.ok) << c.header;
}

}  // namespace
}  // namespace halvane::bridge
