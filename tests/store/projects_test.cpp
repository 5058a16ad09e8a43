/*
 * Tests the project list on disk: reading and writing projects_v2.enc, changing it from several
 * coroutines, and building it from older credential files when it does not exist. The legacy tests
 * plant credentials.enc as a Fernet token or credentials_v2.enc as sealed JSON, call
 * load_projects, and then check the list, the files left behind and the log lines. The log capture
 * has to be in place before that call. Once a project file exists, even one holding an empty list,
 * it answers and the older files are not converted.
 */
#include "store/projects.h"

#include "core/runtime.h"
#include "platform/system_info.h"
#include "records_support.h"
#include "store/credentials_legacy.h"
#include "store/legacy_format.h"
#include "store/store_files.h"
#include "support/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/fs.h>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::open_sealed;
using testing::plant_sealed;

// load_projects takes no folder, so these tests depend on TempHome making dir() the folder it
// reads.
class ProjectStore : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path dir() const { return home.data_dir(); }
};

struct ReadCase {
  std::string name;
  std::string stored;  // plaintext of projects_v2.enc
  std::string error;   // expected prefix of the failure, empty for success
  // Compared only when error is empty, so failing cases can leave it out.
  std::string written_back = {};
};

TEST_F(ProjectStore, ReadsTheStoredListAndWritesItBackInFull) {
  // The form in which every project is written: all eleven keys in fixed order, with absent
  // optionals as null. Several inputs below must end up as exactly this text.
  const std::string full_null =
      R"({"id":"p1","project_type":"cloud","cloud_type":"public","tenant_id":"t","username":"u","password":"pw",)"
      R"("region":"kr1","name":null,"access_key_id":null,"secret_key":null,"console_url":null})";
  // The expected errors stop before the column number, so the position itself is not pinned.
  const ReadCase cases[] = {
      {"no project_type reads as cloud",
       R"([{"id":"p1","cloud_type":"public","tenant_id":"t","username":"u","password":"pw","region":"kr1"}])", "",
       "[" + full_null + "]"},
      {"a null name reads as none and an extra key is dropped",
       R"([{"id":"p1","cloud_type":"public","tenant_id":"t","username":"u","password":"pw","region":"kr1",)"
       R"("name":null,"future_field":{"x":[1,2]}}])",
       "", "[" + full_null + "]"},
      {"keys in another order",
       R"([{"region":"kr1","password":"pw","username":"u","tenant_id":"t","cloud_type":"public","id":"p1",)"
       R"("name":"Main","console_url":"https://c"}])",
       "",
       R"([{"id":"p1","project_type":"cloud","cloud_type":"public","tenant_id":"t","username":"u","password":"pw",)"
       R"("region":"kr1","name":"Main","access_key_id":null,"secret_key":null,"console_url":"https://c"}])"},
      {"an empty list", "[]", "", "[]"},
      {"a project without password",
       R"([{"id":"p1","cloud_type":"public","tenant_id":"t","username":"u","region":"kr1"}])",
       "missing field `password` at line 1 column "},
      {"a key given twice", R"([{"id":"p1","id":"p2"}])", "duplicate field `id` at line 1 column "},
      {"a name that is not a string",
       R"([{"id":"p1","cloud_type":"public","tenant_id":"t","username":"u","password":"pw","region":"kr1","name":5}])",
       "invalid type: integer `5`, expected a string at line 1 column "},
      {"not JSON", "[{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant_sealed(dir(), "projects_v2.enc", c.stored);
    auto list = load_projects();
    if (!c.error.empty()) {
      ASSERT_FALSE(list);
      EXPECT_TRUE(list.error().starts_with(c.error) || list.error().find(c.error) != std::string::npos)
          << list.error();
      continue;
    }
    ASSERT_TRUE(list) << list.error();
    // Saves over the planted file, so the comparison below sees the text produced by the writer
    // and not the input.
    ASSERT_TRUE(save_projects(dir(), *list));
    EXPECT_EQ(open_sealed(dir(), "projects_v2.enc"), c.written_back);
  }
}

TEST_F(ProjectStore, FileFailuresAnswerTheirTexts) {
  // A file of zero bytes still exists, so it counts as damaged and not as absent: the load fails
  // instead of turning to the legacy files.
  testing::write_raw(dir() / "projects_v2.enc", {});
  auto empty = load_projects();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Data too short");
  // Read directly, a missing file is an error; load_projects takes the same condition as the cue
  // to look for older files.
  EXPECT_EQ(read_projects_file(dir() / "nowhere").error(), "No such file or directory");
}

TEST_F(ProjectStore, SavesAreSealedAtomicAndPrivate) {
  std::vector<Project> list(1);
  list[0].id = "p";
  list[0].password = "very secret";
  ASSERT_TRUE(save_projects(dir(), list));
  const auto raw = testing::read_raw(dir() / "projects_v2.enc");
  // The envelope's marker has to be there and the password must not appear in the raw bytes;
  // together they show that the list was sealed before it was written.
  EXPECT_TRUE(has_envelope_magic(raw));
  EXPECT_EQ(testing::text_of(raw).find("very secret"), std::string::npos);
  EXPECT_EQ(testing::mode_of(dir() / "projects_v2.enc"), 0600u);
  EXPECT_TRUE(testing::temp_files_below(dir()).empty());
}

TEST_F(ProjectStore, AnEmptyListStaysEmptyAndMigratesNothing) {
  // Writes a file holding "[]", which is different from having no file: it records that the user
  // has no projects.
  ASSERT_TRUE(save_projects(dir(), {}));
  // These credentials would convert into a project if the project file were missing, so an empty
  // result shows that they were not used.
  plant_sealed(dir(), "credentials_v2.enc", R"({"tenant_id":"t"})");
  auto list = load_projects();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(open_sealed(dir(), "projects_v2.enc"), "[]");
  EXPECT_FALSE(fs::exists(dir() / "credentials_v2.enc")) << "superseded by the project file";
}

TEST_F(ProjectStore, ConcurrentChangesOfDifferentProjectsAllSurvive) {
  core::Runtime rt(4, 1);
  constexpr int kWriters = 24;
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < kWriters; ++i) {
    // The lambda is handed to co_spawn uncalled, so asio keeps it, and the captured i, alive as
    // long as the coroutine runs. Calling it here would leave the coroutine pointing at a
    // destroyed temporary.
    done.push_back(boost::asio::co_spawn(
        rt.executor(),
        [i]() -> boost::asio::awaitable<std::string> {
          // The callback gets the current list and changes it in place. Reading, changing and
          // writing have to be one step against other updates, or a later write would drop
          // projects added in between.
          auto r = co_await update_projects([i](std::vector<Project>& list) -> core::Result<void> {
            Project p;
            p.id = "p" + std::to_string(i);
            p.tenant_id = "tenant " + std::to_string(i);
            list.push_back(p);
            return {};
          });
          co_return r ? "" : r.error();
        },
        boost::asio::use_future));
  }
  for (auto& f : done) EXPECT_EQ(f.get(), "");
  auto list = load_projects();
  ASSERT_TRUE(list) << list.error();
  // A set counts distinct ids, so a project stored twice cannot hide one that was lost.
  std::set<std::string> ids;
  for (const auto& p : *list) ids.insert(p.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(ProjectStore, AFailedChangeWritesNothing) {
  core::Runtime rt(2, 1);
  auto r = boost::asio::co_spawn(
               rt.executor(),
               []() -> boost::asio::awaitable<std::string> {
                 // An error from the callback must reach the caller unchanged and stop the write.
                 // The home starts without a project file, so even an unwanted write of an empty
                 // list would show.
                 auto r = co_await update_projects(
                     [](std::vector<Project>&) -> core::Result<void> { return core::err("Project not found"); });
                 co_return r ? "" : r.error();
               },
               boost::asio::use_future)
               .get();
  EXPECT_EQ(r, "Project not found");
  EXPECT_FALSE(fs::exists(dir() / "projects_v2.enc"));
}

// --- the legacy credential files

// A Fernet token made by Python's `cryptography` under the key of `password`.
std::string python_fernet(const std::string& password, const std::string& plaintext, bool empty_ciphertext = false) {
  // The values travel as arguments, so passwords and plaintexts need no quoting inside the script.
  // Of the 32 derived bytes Fernet signs with the first 16, hence key[:16]. The token without
  // ciphertext is a 25-byte head (1 version, 8 time, 16 IV) followed by a 32-byte HMAC, 57 bytes
  // in all.
  const std::string script = R"(
import base64, hashlib, hmac, os, struct, sys, time
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
password, salt, plaintext, empty = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3].encode(), sys.argv[4]
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=480000).derive(password)
if empty == "1":
    # A signed token without ciphertext: Fernet's encoder never makes one.
    head = b"\x80" + struct.pack(">Q", int(time.time())) + os.urandom(16)
    token = base64.urlsafe_b64encode(head + hmac.new(key[:16], head, hashlib.sha256).digest())
else:
    token = Fernet(base64.urlsafe_b64encode(key)).encrypt(plaintext)
sys.stdout.write(token.decode())
)";
  auto r = testing::run_process({PYTHON3, "-c", script, password, std::string(kFernetSalt), plaintext,
                                 empty_ciphertext ? "1" : "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The script writes no line break after the token. One would make the token undecodable, which a
  // case below provokes on purpose.
  return r.out;
}

// The password as older releases built it, composed here from its parts.
std::string this_machines_fernet_password() {
  // Uses the names of the machine running the test, because the store derives the same password
  // from them when it opens the token.
  return platform::host_name() + std::string(kFernetPasswordSeparator) + platform::user_name() +
         std::string(kFernetPasswordSuffix);
}

bool logged(const testing::CapturedLog& log, const std::string& text) {
  for (const auto& l : log.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(ProjectStore, TheWholeLegacySequenceEndsInOneProject) {
  // Both names go into the token's password, so an empty one is reported here and not as a
  // puzzling decryption failure.
  ASSERT_FALSE(platform::host_name().empty());
  ASSERT_FALSE(platform::user_name().empty());
  testing::CapturedLog log;
  const std::string creds = R"({"tenant_id":"tenant-9","cloud_type":"gov","username":"op","password":"pw 1",)"
                            R"("region":"kr2","extra":true})";
  testing::write_file(dir() / "credentials.enc", python_fernet(this_machines_fernet_password(), creds));

  // credentials.enc alone -> credentials_v2.enc -> projects_v2.enc, older files gone.
  auto list = load_projects();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Project& p = (*list)[0];
  EXPECT_EQ(p.id.size(), 36u);
  // In the 36-character form of a UUID, index 14 follows 8 digits, a hyphen, 4 digits and another
  // hyphen. It holds the version, and 4 means a random id.
  EXPECT_EQ(p.id[14], '4');
  // project_type is not taken from the credentials: it gets its default although cloud_type is
  // gov.
  EXPECT_EQ(p.project_type, "cloud");
  EXPECT_EQ(p.cloud_type, "gov");
  EXPECT_EQ(p.tenant_id, "tenant-9");
  EXPECT_EQ(p.username, "op");
  EXPECT_EQ(p.password, "pw 1");
  EXPECT_EQ(p.region, "kr2");
  EXPECT_FALSE(p.name || p.access_key_id || p.secret_key || p.console_url);
  EXPECT_FALSE(fs::exists(dir() / "credentials.enc"));
  EXPECT_FALSE(fs::exists(dir() / "credentials_v2.enc"));
  EXPECT_TRUE(logged(log, "Python credentials migrated to v2 format"));
  EXPECT_TRUE(logged(log, "Migrated credentials_v2.enc → projects_v2.enc"));
  EXPECT_TRUE(logged(log, "[storage] removed credentials.enc, superseded by projects_v2.enc"));
  EXPECT_TRUE(logged(log, "[storage] removed credentials_v2.enc, superseded by projects_v2.enc"));

  // The project file now answers; the same project comes back.
  auto again = load_projects();
  ASSERT_TRUE(again);
  // The id is random, so equal lists show that the second load read the stored project and did not
  // convert again.
  EXPECT_EQ(*again, *list);
}

TEST_F(ProjectStore, TheSecondFileIsConvertedWithItsDefaults) {
  // The number as password and the missing username both read as empty strings, while the missing
  // cloud type and region get public and kr1.
  plant_sealed(dir(), "credentials_v2.enc", R"({"tenant_id":"only-tenant","password":7})");
  // This text cannot be decrypted, so the one project must come from credentials_v2.enc.
  testing::write_file(dir() / "credentials.enc", "not even a token");
  auto list = load_projects();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].cloud_type, "public");
  EXPECT_EQ((*list)[0].region, "kr1");
  EXPECT_EQ((*list)[0].username, "");
  EXPECT_EQ((*list)[0].password, "");
  EXPECT_TRUE(fs::exists(dir() / "projects_v2.enc"));
  EXPECT_FALSE(fs::exists(dir() / "credentials_v2.enc"));
  EXPECT_FALSE(fs::exists(dir() / "credentials.enc")) << "the older file goes with it";
}

TEST_F(ProjectStore, LegacyFilesThatDoNotConvertLeaveAnEmptyList) {
  struct Case {
    std::string name;
    // Planting is put off until the loop has emptied the folder and started the log capture.
    std::function<void()> plant;
    std::string warning;  // empty: none expected
    bool v2_stays;
  };
  const std::string creds = R"({"tenant_id":"t"})";
  // The cases fail at successive stages. Another machine's name gives another key, so the HMAC
  // does not match. The line break, character 10, already stops the base64 decoding. The token
  // without ciphertext is signed correctly and gets as far as the padding check. The numeric
  // tenant is turned down without a warning, and its file stays.
  const Case cases[] = {
      {"a token of another machine",
       [&] { testing::write_file(dir() / "credentials.enc", python_fernet("other-host//other-user" + std::string(kFernetPasswordSuffix), creds)); },
       "Failed to migrate Python credentials: Fernet HMAC verification failed (different machine or user)", false},
      {"a token ending in a line break",
       [&] { testing::write_file(dir() / "credentials.enc", python_fernet(this_machines_fernet_password(), creds) + "\n"); },
       "Failed to migrate Python credentials: Fernet base64 decode failed: Invalid symbol 10, offset", false},
      {"a signed token without ciphertext",
       [&] { testing::write_file(dir() / "credentials.enc", python_fernet(this_machines_fernet_password(), "", true)); },
       "Failed to migrate Python credentials: Invalid PKCS7 padding", false},
      {"a token whose plaintext is not JSON",
       [&] { testing::write_file(dir() / "credentials.enc", python_fernet(this_machines_fernet_password(), "{nope")); },
       "Failed to migrate Python credentials: Fernet decrypted but invalid JSON: ", false},
      {"a second file whose tenant is a number",
       [&] { plant_sealed(dir(), "credentials_v2.enc", R"({"tenant_id":5})"); }, "", true},
      {"no files at all", [] {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file that failed to convert can remain, so without this reset it would carry over into the
    // next case.
    fs::remove_all(dir());
    fs::create_directories(dir());
    testing::CapturedLog log;
    c.plant();
    auto list = load_projects();
    // A failed conversion is not a failed load: the caller gets an empty list, and the reason goes
    // to the log alone.
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
    // Nothing is stored for the empty result, since a stored empty list would end the migration
    // for later loads.
    EXPECT_FALSE(fs::exists(dir() / "projects_v2.enc"));
    EXPECT_EQ(fs::exists(dir() / "credentials_v2.enc"), c.v2_stays);
    if (!c.warning.empty()) EXPECT_TRUE(logged(log, c.warning)) << c.warning;
    else EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(ProjectStore, AnUndeletableOlderFileIsNamedAndTheOtherStillGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for an immutable file";
  plant_sealed(dir(), "credentials_v2.enc", R"({"tenant_id":"t"})");
  testing::write_file(dir() / "credentials.enc", "x");
  // An immutable file cannot be removed even by root (a read-only one could be).
  int fd = ::open((dir() / "credentials.enc").c_str(), O_RDONLY);
  int flags = 0;
  // The present flags are read first, so that setting and clearing touch only the immutable bit.
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the file system has no immutable flag";
  }
  testing::CapturedLog log;
  auto list = load_projects();
  // The flag is cleared before the first ASSERT, because a failing one returns at once and would
  // leave a file that the home's cleanup cannot delete.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_TRUE(list) << list.error();
  // The conversion counts even though one of the older files could not be removed.
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(logged(log, "[storage] could not remove superseded credentials.enc: Operation not permitted"));
  EXPECT_FALSE(fs::exists(dir() / "credentials_v2.enc"));
}

}  // namespace
}  // namespace halvane::store
