/*
 * Checks the move of store files from the legacy format to envelopes sealed with the storage key.
 * The StoreUpgrade tests plant files, call upgrade_store_files in this process with a fixed key,
 * and compare its report of moved, unreadable and failed files with what is then on disk. The
 * StoreStartStep tests run the start step in a child process and read the lines it prints. Both
 * kinds also check that files which should be left alone keep their bytes.
 */
#include "store/upgrade.h"

#include "legacy_encoder.h"
#include "platform/data_protection.h"
#include "store/envelope.h"
#include "store_test_support.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::bytes_of;
using testing::read_raw;
using testing::text_of;

// Works on a copy, so the report itself keeps its order. The order in which a folder is walked is
// not fixed, so lists are compared sorted; capitals sort before small letters, which puts
// ROUTING.ENC first.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A file that is replaced by a new one gets another inode even when the bytes are equal, so this
// detects a rewrite that a content check would miss. lstat looks at a link itself, not at its
// target.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

class StoreUpgrade : public ::testing::Test {
 protected:
  testing::ScopedHome home;
  fs::path data() const { return home.home / ".tidewell"; }
  const StorageKey key{std::array<std::uint8_t, 32>{42}};

  void legacy(const fs::path& rel, std::string_view text) { testing::write_raw(data() / rel, testing::encode_legacy(text)); }
  void current(const fs::path& rel, std::string_view text) {
    testing::write_raw(data() / rel, *seal_envelope(key, as_bytes(text)));
  }
  // A failure comes back as text, so a mismatch in a test shows why the file did not open.
  std::string opened(const fs::path& rel) {
    const Bytes b = read_raw(data() / rel);
    auto r = decrypt_envelope(key, b);
    return r ? text_of(*r) : "not an envelope: " + r.error();
  }
};

TEST_F(StoreUpgrade, ResealsLegacyFilesAndLeavesEverythingElseAlone) {
  // These four must move. They cover a plain name, a name ending in .enc.bak, an ending in
  // capitals and a file in a subfolder.
  legacy("ssh_keys.enc", "[\"keys\"]");
  legacy("manual_instances_v1.enc.bak", "[\"backup\"]");
  legacy("ROUTING.ENC", "{\"upper\":1}");
  legacy("results/old.enc", "{\"nested\":1}");
  current("projects_v2.enc", "[\"current\"]");
  // Two ways to be unreadable: this text is in neither format, and the next file is a proper
  // envelope sealed with a different key.
  testing::write_raw(data() / "credentials.enc", bytes_of("gAAAAABmFernetTokenThatIsNeitherFormat_xxxxxxxxxxxxxxxxxxxxxxx=="));
  testing::write_raw(data() / "other_key.enc", *seal_envelope(StorageKey(std::array<std::uint8_t, 32>{7}), as_bytes("sealed elsewhere")));
  // Never looked at: skipped folders at any depth, other names, links, special files.
  legacy("Cache/skipped.enc", "cache");
  legacy("results/Edge-Profile/skipped.enc", "edge");
  legacy("ssh_defaults.json", "plain json name");
  legacy("projects_v2.enc.migrating.tmp", "left over");
  legacy("storage-key.dpapi", "key file");
  // The file lies outside the data folder and is reachable through a link to it and a link to its
  // folder. Following either one would reseal it and change the bytes compared below.
  testing::write_raw(home.root / "outside/target.enc", testing::encode_legacy("outside"));
  fs::create_symlink(home.root / "outside/target.enc", data() / "link.enc");
  fs::create_directory_symlink(home.root / "outside", data() / "linked-folder");
  // Opening a pipe for reading blocks until a writer comes, so a walk that tried to read it would
  // hang the test.
  ASSERT_EQ(::mkfifo((data() / "pipe.enc").c_str(), 0600), 0);

  // Includes both unreadable files: being reported must not change them.
  std::map<std::string, Bytes> untouched;
  for (std::string rel : {"projects_v2.enc", "credentials.enc", "other_key.enc", "Cache/skipped.enc",
                          "results/Edge-Profile/skipped.enc", "ssh_defaults.json", "projects_v2.enc.migrating.tmp",
                          "storage-key.dpapi"})
    untouched[rel] = read_raw(data() / rel);
  const Bytes outside = read_raw(home.root / "outside/target.enc");
  const ino_t current_inode = inode_of(data() / "projects_v2.enc");

  StoreUpgradeReport report;
  upgrade_store_files(data(), data(), key, report);

  EXPECT_EQ(sorted(report.moved), (std::vector<std::string>{"ROUTING.ENC", "manual_instances_v1.enc.bak",
                                                            "results/old.enc", "ssh_keys.enc"}));
  EXPECT_EQ(sorted(report.unreadable), (std::vector<std::string>{"credentials.enc", "other_key.enc"}));
  EXPECT_TRUE(report.failed.empty());

  const std::pair<const char*, const char*> moved[] = {{"ssh_keys.enc", "[\"keys\"]"},
                                                       {"manual_instances_v1.enc.bak", "[\"backup\"]"},
                                                       {"ROUTING.ENC", "{\"upper\":1}"},
                                                       {"results/old.enc", "{\"nested\":1}"}};
  for (const auto& [rel, text] : moved) {
    EXPECT_EQ(opened(rel), text) << rel;
    EXPECT_EQ(testing::mode_of(data() / rel), 0600u) << rel;
  }
  for (const auto& [rel, bytes] : untouched) EXPECT_EQ(read_raw(data() / rel), bytes) << rel;
  EXPECT_EQ(inode_of(data() / "projects_v2.enc"), current_inode) << "a current file is not rewritten";
  EXPECT_EQ(read_raw(home.root / "outside/target.enc"), outside);
  // The planted leftover is the one temporary file expected; one more would come from this run.
  EXPECT_EQ(testing::temp_files_below(data()), std::vector<std::string>{(data() / "projects_v2.enc.migrating.tmp").string()});

  // A second run over the same folder must find nothing to move, because the files moved before
  // are now envelopes under this key.
  StoreUpgradeReport again;
  upgrade_store_files(data(), data(), key, again);
  EXPECT_TRUE(again.moved.empty());
  EXPECT_EQ(sorted(again.unreadable), sorted(report.unreadable)) << "unreadable files are tried at every start";
}

TEST_F(StoreUpgrade, AFolderThatCannotBeWrittenGivesFailedAndNoTemporaryFile) {
  legacy("results/locked.enc", "{\"stays\":true}");
  const Bytes before = read_raw(data() / "results/locked.enc");
  // Locks the folder, not the file in it. Overwriting the file in place would still work, so the
  // failure expected below comes from adding a new entry beside it. The file has to be planted
  // before this point.
  testing::ReadOnlyFolder locked(data() / "results");
  if (!locked.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  testing::CapturedLog log;

  StoreUpgradeReport report;
  upgrade_store_files(data(), data(), key, report);

  EXPECT_EQ(report.failed, std::vector<std::string>{"results/locked.enc"});
  EXPECT_TRUE(report.moved.empty());
  EXPECT_EQ(read_raw(data() / "results/locked.enc"), before);
  EXPECT_TRUE(testing::temp_files_below(data()).empty());
  const std::string why = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The search starts at the level, so whatever the line has in front of it is not compared.
  EXPECT_NE(lines[0].find(" WARN tidewell_lib::crypto::store] [storage] could not rewrite results/locked.enc: " + why),
            std::string::npos)
      << lines[0];
}

// The desktop's store step runs in a process of its own: STORAGE_KEY is settled once per
// process.
class StoreStartStep : public ::testing::Test {
 protected:
  testing::ScopedHome home;
  fs::path data() const { return home.home / ".tidewell"; }
  // Runs the child with this fixture's home and data home and returns its standard output line by
  // line. The paths stand in single quotes for the shell, so they must not contain one. A bad exit
  // status is recorded, but the lines are still returned for the caller to compare.
  std::vector<std::string> run_start() {
    std::string command = std::string("HOME='") + home.home.string() + "' XDG_DATA_HOME='" + home.data_home.string() +
                          "' '" + STORE_CHILD + "' start";
    auto [text, status] = testing::run_capture(command);
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(StoreStartStep, FirstStartMakesNothing) {
  // With no data folder there is nothing to move, and the step must not make the folder, the
  // storage key or the protection key.
  EXPECT_TRUE(run_start().empty());
  EXPECT_TRUE(fs::is_empty(home.home));
  EXPECT_FALSE(fs::exists(home.data_home));
}

TEST_F(StoreStartStep, MakesTheKeyAndResealsWhenTheFolderExists) {
  // Planting the file also creates the data folder, which is what makes the start step go to work.
  testing::write_raw(data() / "ssh_keys.enc", testing::encode_legacy("[1]"));
  EXPECT_EQ(run_start(), std::vector<std::string>{"moved ssh_keys.enc"});
  // Loads the key that the child made, so opening the file with it shows that the child sealed
  // with the key it stored.
  auto key = load_or_create_storage_key(data());
  ASSERT_TRUE(key) << key.error();
  auto opened = decrypt_envelope(*key, read_raw(data() / "ssh_keys.enc"));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(text_of(*opened), "[1]");
  EXPECT_TRUE(run_start().empty()) << "the second start finds only current files";
}

TEST_F(StoreStartStep, AnUnusableKeyIsLoggedAndTouchesNoFile) {
  testing::write_raw(data() / "ssh_keys.enc", testing::encode_legacy("[1]"));
  // protect runs here with the data home that the child will use, so the child can open the file.
  // It then finds 31 bytes, one short of a key.
  testing::write_raw(data() / "storage-key.dpapi", *platform::protect(Bytes(31, 1), kStorageKeyEntropy));
  const Bytes before = read_raw(data() / "ssh_keys.enc");
  // run_start also expects exit status 0, so an unusable key is reported but does not make the
  // step fail.
  const auto lines = run_start();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR tidewell_lib::crypto::store] [storage] storage key unavailable, files stay in the "
                          "legacy format: The storage key file is damaged."),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(read_raw(data() / "ssh_keys.enc"), before);
}

}  // namespace
}  // namespace halvane::store
