/*
 * Runs load_or_create_storage_key inside a temporary home and checks what it returns and what it
 * leaves on disk. The storage key file lies in the profile folder, while the data-protection key
 * that guards it lies in the data home, so a test plays another account by switching the data home
 * and keeping the key file. The refusal tests for foreign and damaged files compare the raw bytes
 * before and after the call. The last test lets two child processes create the first key together
 * and opens what both sealed.
 */
#include "store/storage_key.h"

#include "platform/data_protection.h"
#include "store/envelope.h"
#include "store/store_files.h"
#include "store_test_support.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace halvane::store {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::bytes_of;
using testing::read_raw;

// The reason given by data protection goes between these two halves, so an expected message is
// start + reason + end, for example with "The data is invalid." in the middle.
const std::string kLongTextStart = "The storage key cannot be opened by this Windows account (CryptUnprotectData failed: ";
const std::string kLongTextEnd =
    "). Saved data stays as it is; restore it with Settings \u203a Migration if it came from another PC.";

// GoogleTest builds a new fixture for each test, so each one gets its own home. The fixture leaves
// the data folder uncreated, which the first-use test relies on.
class StorageKeyFile : public ::testing::Test {
 protected:
  testing::ScopedHome home;
  fs::path data_dir() const { return home.home / ".tidewell"; }
  fs::path key_file() const { return data_dir() / "storage-key.dpapi"; }
};

TEST_F(StorageKeyFile, FirstUseMakesAPrivateFolderAndKeyFile) {
  ASSERT_FALSE(fs::exists(data_dir()));
  auto first = load_or_create_storage_key(data_dir());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(testing::mode_of(data_dir()), 0700u);
  EXPECT_EQ(testing::mode_of(key_file()), 0600u);
  EXPECT_EQ(testing::names_in(data_dir()), std::vector<std::string>{"storage-key.dpapi"});
  const Bytes file = read_raw(key_file());
  ASSERT_EQ(file.size(), StorageKey::kSize + platform::kDataProtectionOverhead);

  auto again = load_or_create_storage_key(data_dir());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::equal(first->bytes().begin(), first->bytes().end(), again->bytes().begin()));
  EXPECT_EQ(read_raw(key_file()), file) << "an existing key file is only read";
  // Offsets 17 to 49 span 32 bytes, the length of the key, so the two sides can differ by content
  // and not merely by size.
  EXPECT_NE(std::vector<std::uint8_t>(first->bytes().begin(), first->bytes().end()),
            Bytes(file.begin() + 17, file.begin() + 49))
      << "the file holds the protected key, not the key";
}

TEST_F(StorageKeyFile, AKeyFileFromAnotherAccountDoesNotOpen) {
  ASSERT_TRUE(load_or_create_storage_key(data_dir()));
  const Bytes file = read_raw(key_file());

  // The key file stays where it is, but the protection key is now looked for in an empty data
  // home. The error then names the path that was tried.
  home.use_data_home(home.root / "other-account");
  auto no_key = load_or_create_storage_key(data_dir());
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), kLongTextStart + "Key not valid for use in specified state. (no data-protection key at " +
                                (home.root / "other-account/halvane/protect-key").string() + ")" + kLongTextEnd);

  // Called for its side effect: it makes a protection key in the second data home. The next load
  // finds a key, though the wrong one, so the message loses its part in parentheses.
  ASSERT_TRUE(platform::protect(bytes_of("the other account's own key"), "x"));
  auto foreign = load_or_create_storage_key(data_dir());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kLongTextStart + "Key not valid for use in specified state." + kLongTextEnd);
  EXPECT_EQ(read_raw(key_file()), file) << "the key file is never replaced";
}

TEST_F(StorageKeyFile, DamagedKeyFilesAreReportedAndLeftAlone) {
  struct Case {
    std::string name;
    std::function<Bytes()> content;
    std::string text;
  };
  // Gives back a function, so protect runs when the loop calls content(). The size is captured by
  // value because the parameter is gone by then.
  auto protected_bytes = [](std::size_t n) {
    return [n] { return *platform::protect(Bytes(n, 0x61), kStorageKeyEntropy); };
  };
  // The first three cases open correctly but hold 31, 33 or 0 bytes where a key has 32, which
  // gives the damaged text. The others fail while being opened and carry the reason from data
  // protection. "other entropy" holds a full 32 bytes, so its length cannot be what is refused.
  const Case cases[] = {
      {"31 bytes inside", protected_bytes(31), std::string(kKeyFileDamagedText)},
      {"33 bytes inside", protected_bytes(33), std::string(kKeyFileDamagedText)},
      {"0 bytes inside", protected_bytes(0), std::string(kKeyFileDamagedText)},
      {"other entropy", [] { return *platform::protect(Bytes(32, 1), "another/entropy/text/of/28ch"); },
       kLongTextStart + "Key not valid for use in specified state." + kLongTextEnd},
      {"truncated file", [] { return Bytes(10, 0x48); }, kLongTextStart + "The data is invalid." + kLongTextEnd},
      {"empty file", [] { return Bytes{}; }, kLongTextStart + "The data is invalid." + kLongTextEnd},
  };
  for (const auto& c : cases) {
    const Bytes content = c.content();
    testing::write_raw(key_file(), content);
    auto r = load_or_create_storage_key(data_dir());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(read_raw(key_file()), content) << c.name;
  }
}

TEST_F(StorageKeyFile, UnreadableKeyFileAndUncreatableFolder) {
  // A folder in the key file's place makes reading fail for root too, which permission bits would
  // not do.
  fs::create_directories(key_file());
  auto folder = load_or_create_storage_key(data_dir());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Could not read the storage key: Is a directory");
  fs::remove(key_file());

  const fs::path nested = home.home / "locked" / ".tidewell";
  fs::create_directories(nested.parent_path());
  // The parent has to exist before it is locked. The lock is a local object, so it is released
  // before the fixture's home goes away.
  testing::ReadOnlyFolder locked(nested.parent_path());
  if (!locked.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  auto r = load_or_create_storage_key(nested);
  ASSERT_FALSE(r);
  // Root meets the immutable flag, other users the 0555 mode, and the system reports these with
  // different texts.
  EXPECT_EQ(r.error(), ::geteuid() == 0 ? "Operation not permitted" : "Permission denied");
  EXPECT_FALSE(fs::exists(nested));
}

// Two processes that need the first key at the same moment end with one key file, the
// same key, and no temporary file.
TEST_F(StorageKeyFile, TwoProcessesRacingForTheFirstKeyShareOne) {
  // The outcome of a race depends on timing, so it is run four times, each in a fresh folder where
  // no key exists yet.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path base = home.root / ("round-" + std::to_string(round));
    const fs::path dir = base / ".tidewell";
    fs::create_directories(base);
    const std::map<std::string, std::string> env{{"HOME", base.string()},
                                                 {"XDG_DATA_HOME", (base / "data").string()}};
    const fs::path go = base / "go";
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      const std::string tag = std::to_string(i);
      children.push_back(testing::spawn({STORE_CHILD, "race", dir.string(), (base / ("ready" + tag)).string(),
                                         go.string(), (base / ("out" + tag)).string()},
                                        env));
      // spawn answers -1 on failure, and waitpid with -1 would wait for whichever child ends
      // first.
      ASSERT_GT(children.back(), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Holds both children at the start line so that they ask for the key together. The deadline
    // keeps a child that died early from hanging the test; the check after it does not abort, so
    // the go file is still written and both children are still waited for.
    while (!(fs::exists(base / "ready0") && fs::exists(base / "ready1")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::exists(base / "ready0") && fs::exists(base / "ready1")) << "the children did not start";
    std::ofstream(go).put('!');
    for (pid_t pid : children) EXPECT_EQ(testing::wait_exit(pid), 0);

    EXPECT_EQ(testing::names_in(dir), std::vector<std::string>{"storage-key.dpapi"});
    EXPECT_EQ(testing::names_in(base / "data/halvane"), std::vector<std::string>{"protect-key"});
    // The children's protection key lies in this round's data home; without the switch this
    // process could not open the key file they made.
    home.use_data_home(base / "data");
    auto key = load_or_create_storage_key(dir);
    ASSERT_TRUE(key) << key.error();
    for (int i = 0; i < 2; ++i) {
      std::ifstream in(base / ("out" + std::to_string(i)));
      std::string line;
      std::getline(in, line);
      // A child that had gone on with a key other than the one in the file would have sealed a
      // line that fails to open here.
      auto opened = decrypt_envelope(*key, testing::unhex(line));
      ASSERT_TRUE(opened) << "child " << i << ": " << line;
      EXPECT_EQ(testing::text_of(*opened), "sealed by child");
    }
  }
}

}  // namespace
}  // namespace halvane::store
