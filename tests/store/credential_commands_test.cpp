// `save_credentials` and `load_credentials` through the store's dispatcher: the sealed
// file's form, what counts as a stored record, the upgrade of the oldest file, and
// failures that leave the earlier file whole.

#include "store/credential_commands.h"

#include "platform/system_info.h"
#include "records_support.h"
#include "store/credentials_legacy.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using halvane::testing::open_sealed;
using halvane::testing::plant_sealed;

// The command takes camelCase keys such as tenantId, while the stored record and the loaded answer
// use snake_case ones such as tenant_id.
json save_args(const std::string& tenant, const std::string& password = "pw") {
  return {{"tenantId", tenant}, {"username", "op@example.com"}, {"password", password}, {"region", "kr1"},
          {"cloudType", "public"}};
}

// A Fernet token made by Python's `cryptography` under the key of this machine's
// password, as the oldest releases wrote `credentials.enc`.
std::string python_fernet(const std::string& plaintext) {
  // Run with -c, Python puts the first extra argument in sys.argv[1], so the order is password,
  // salt, plaintext. Fernet expects its 32-byte key in URL-safe base64, hence the encoding after
  // the derivation. sys.stdout.write adds no newline, so the output is the bare token.
  const std::string script = R"(
import base64, sys
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=sys.argv[2].encode(), iterations=480000).derive(sys.argv[1].encode())
sys.stdout.write(Fernet(base64.urlsafe_b64encode(key)).encrypt(sys.argv[3].encode()).decode())
)";
  // Built from the host and user names with the store's own constants, so the token can be opened
  // by the code under test on the machine that runs it.
  const std::string password = platform::host_name() + std::string(kFernetPasswordSeparator) +
                               platform::user_name() + std::string(kFernetPasswordSuffix);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. If Python or
  // its module is missing, the failure is recorded with the error output and the caller goes on
  // with whatever was printed.
  auto r = halvane::testing::run_process({PYTHON3, "-c", script, password, std::string(kFernetSalt), plaintext});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The temporary home is declared first, so it is in place before the commands are built and is
// removed only after they are gone.
class CredentialCommands : public ::testing::Test {
 protected:
  halvane::testing::TempHome home;
  halvane::testing::StoreCommands commands;
  fs::path dir() const { return home.data_dir(); }
  fs::path file() const { return dir() / kCredentialsV2FileName; }
};

TEST_F(CredentialCommands, SavedRecordIsSealedSortedAndReadBackInRecordOrder) {
  auto saved = commands.call("save_credentials", save_args("tenant-1", "s3cret pass"));
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text, "null");

  const auto raw = halvane::testing::read_raw(file());
  EXPECT_TRUE(has_envelope_magic(raw));
  // The password must not be found in the raw bytes; the envelope's magic alone would not show
  // that the content is encrypted.
  EXPECT_EQ(halvane::testing::text_of(raw).find("s3cret"), std::string::npos);
  EXPECT_EQ(halvane::testing::mode_of(file()), 0600u);
  // Compared as text because equality of parsed objects would ignore key order. The sealed record
  // has its keys sorted, from cloud_type to username, while the loaded answer below starts with
  // tenant_id.
  EXPECT_EQ(open_sealed(dir(), std::string(kCredentialsV2FileName)),
            R"({"cloud_type":"public","password":"s3cret pass","region":"kr1","tenant_id":"tenant-1",)"
            R"("username":"op@example.com"})");

  auto loaded = commands.call("load_credentials");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  EXPECT_EQ(loaded.text, R"({"tenant_id":"tenant-1","username":"op@example.com","password":"s3cret pass",)"
                         R"("region":"kr1","cloud_type":"public"})");

  // A later save replaces the record whole, through a temporary file that is gone.
  ASSERT_TRUE(commands.call("save_credentials", save_args("tenant-2")).ok);
  EXPECT_EQ(commands.call("load_credentials").value["tenant_id"], "tenant-2");
  EXPECT_TRUE(halvane::testing::temp_files_below(dir()).empty());
}

// An empty string counts as a present value: the save accepts it and the load returns the whole
// record instead of null.
TEST_F(CredentialCommands, EmptyTextsAreStoredAsTheyAre) {
  json empty = {{"tenantId", ""}, {"username", ""}, {"password", ""}, {"region", ""}, {"cloudType", ""}};
  ASSERT_TRUE(commands.call("save_credentials", empty).ok);
  auto loaded = commands.call("load_credentials");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  EXPECT_EQ(loaded.text, R"({"tenant_id":"","username":"","password":"","region":"","cloud_type":""})");
}

// A record counts when it is an object with all five keys holding strings, in any order, and extra
// keys are dropped from the answer. Any other valid JSON gives a successful null, the same answer
// as when nothing is stored.
TEST_F(CredentialCommands, WhatCountsAsAStoredRecord) {
  // Kept without its braces so that rows can wrap it as it is or append an extra key.
  const std::string full = R"("tenant_id":"t","username":"u","password":"p","region":"kr2","cloud_type":"gov")";
  struct Case {
    std::string stored;
    std::string answer;
  } cases[] = {
      {"{" + full + "}", R"({"tenant_id":"t","username":"u","password":"p","region":"kr2","cloud_type":"gov"})"},
      {"{" + full + R"(,"extra":[1,2]})", R"({"tenant_id":"t","username":"u","password":"p","region":"kr2","cloud_type":"gov"})"},
      {R"({"cloud_type":"gov","region":"kr2","password":"p","username":"u","tenant_id":"t"})",
       R"({"tenant_id":"t","username":"u","password":"p","region":"kr2","cloud_type":"gov"})"},
      {R"({"tenant_id":"t","username":"u","password":"p","region":"kr2"})", "null"},
      {R"({"username":"u","password":"p","region":"kr2","cloud_type":"gov"})", "null"},
      {R"({"tenant_id":"t","username":"u","password":7,"region":"kr2","cloud_type":"gov"})", "null"},
      {R"({"tenant_id":null,"username":"u","password":"p","region":"kr2","cloud_type":"gov"})", "null"},
      {"[" + std::string(R"("t","u","p","kr2","gov")") + "]", "null"},
      {R"("just text")", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Planted anew for each row, so no row depends on what an earlier one left behind.
    plant_sealed(dir(), std::string(kCredentialsV2FileName), c.stored);
    auto a = commands.call("load_credentials");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, c.answer);
  }
}

TEST_F(CredentialCommands, UnreadableFilesAnswerTheirFailures) {
  // Sealed properly but cut off after the first member, so decryption succeeds and the failure
  // comes from the JSON parser, which reports the position.
  plant_sealed(dir(), std::string(kCredentialsV2FileName), R"({"tenant_id": "t",)");
  auto not_json = commands.call("load_credentials");
  ASSERT_FALSE(not_json.ok);
  EXPECT_NE(not_json.message().find(" at line 1 column "), std::string::npos) << not_json.message();

  // Sealed under another account's key: the envelope's own failure text.
  auto foreign = halvane::testing::read_raw(file());
  // XOR with a non-zero value is certain to change the byte, so the file differs from what was
  // sealed.
  foreign[20] ^= 0x55;
  halvane::testing::write_raw(file(), foreign);
  // The expected text comes from decrypting the same bytes directly, so the test checks that the
  // command passes the error on unchanged without fixing its wording.
  auto expected = decrypt_store_data(foreign);
  ASSERT_FALSE(expected);
  auto sealed_elsewhere = commands.call("load_credentials");
  ASSERT_FALSE(sealed_elsewhere.ok);
  EXPECT_EQ(sealed_elsewhere.message(), expected.error());

  // The file has to go first, because a directory cannot be created at a path that a regular file
  // holds. Reading a directory then fails with the system's own error text.
  fs::remove(file());
  fs::create_directories(file());
  auto folder = commands.call("load_credentials");
  ASSERT_FALSE(folder.ok);
  EXPECT_EQ(folder.message(), "Is a directory");
}

// A missing file is a successful null, not an error, and merely loading must not write an empty
// record.
TEST_F(CredentialCommands, NothingStoredAnswersNullAndCreatesNothing) {
  auto a = commands.call("load_credentials");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CredentialCommands, TheOldestFileIsUpgradedOnFirstRead) {
  halvane::testing::CapturedLog log;
  // Only the old file exists at this point, so the first load has to read it and write the record
  // anew in the sealed form.
  halvane::testing::write_file(dir() / kCredentialsFernetFileName,
                               python_fernet(R"({"tenant_id":"old-t","username":"old-u","password":"old p",)"
                                             R"("region":"kr1","cloud_type":"public"})"));
  auto first = commands.call("load_credentials");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, R"({"tenant_id":"old-t","username":"old-u","password":"old p","region":"kr1",)"
                        R"("cloud_type":"public"})");
  ASSERT_TRUE(fs::exists(file()));

  // Later reads take the new file alone.
  fs::remove(dir() / kCredentialsFernetFileName);
  auto second = commands.call("load_credentials");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.text, first.text);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("old p"), std::string::npos) << line;
}

TEST_F(CredentialCommands, FailedSavesKeepTheEarlierFileAndAreLogged) {
  ASSERT_TRUE(commands.call("save_credentials", save_args("kept")).ok);
  const auto before = halvane::testing::read_raw(file());

  auto missing = save_args("never");
  // Bad arguments have to be refused before the file is touched: first a missing key, then a
  // number where a string belongs. The byte comparison afterwards shows that neither attempt
  // rewrote it.
  missing.erase("cloudType");
  auto refused = commands.call("save_credentials", missing);
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.message().find("missing required key cloudType"), std::string::npos) << refused.message();
  auto mistyped = save_args("never");
  mistyped["password"] = 5;
  EXPECT_FALSE(commands.call("save_credentials", mistyped).ok);
  EXPECT_EQ(halvane::testing::read_raw(file()), before);

  // A save goes through a temporary file in this folder, so refusing new entries makes it fail
  // before the earlier file can be replaced. The guard stays in scope for the rest of the test.
  halvane::testing::ReadOnlyFolder frozen(dir());
  // The skip leaves the test here, after the argument checks above have already run.
  if (!frozen.ok()) GTEST_SKIP() << "this file system cannot refuse new entries";
  halvane::testing::CapturedLog log;
  auto failed = commands.call("save_credentials", save_args("lost", "never logged"));
  ASSERT_FALSE(failed.ok);
  EXPECT_FALSE(failed.message().empty());
  EXPECT_EQ(halvane::testing::read_raw(file()), before);
  bool logged = false;
  // One pass checks two things: no line holds the password, and at least one names the file
  // together with the same error text that the caller received.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("never logged"), std::string::npos) << line;
    if (line.find("saving credentials_v2.enc failed: " + failed.message()) != std::string::npos) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(CredentialCommands, ADataFolderThatCannotBeMadeFailsTheSave) {
  // A regular file at the folder's path makes creating the folder impossible. The save must report
  // that and leave the file in place, as the last check confirms.
  halvane::testing::write_file(dir(), "a file where the data folder belongs");
  auto a = commands.call("save_credentials", save_args("t"));
  ASSERT_FALSE(a.ok);
  EXPECT_FALSE(a.message().empty());
  EXPECT_TRUE(fs::is_regular_file(dir()));
}

}  // namespace
}  // namespace halvane::store
