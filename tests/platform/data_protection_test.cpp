/*
 * Checks that protect() and unprotect() seal bytes under a per-account key file and refuse
 * anything altered, foreign or badly stored. The first protect() call in a data home creates the
 * key file; unprotect() only reads it, so a blob opens just where the same key and the same
 * entropy text are present. Tests move between accounts by pointing the fixture's home at another
 * data folder, after which key_path() names that folder's key. Failures are compared by their
 * text, which shows the stage that refused: the blob's form, the key file, or the decryption
 * itself.
 */
#include "platform/data_protection.h"

#include "support/scoped_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

namespace halvane::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file-type bits and keeps the permissions with setuid, setgid and sticky.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_raw(const fs::path& p, const Bytes& b, mode_t mode) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the bytes are written out
  // and the file closed before the mode is set. chmod then gives the exact mode whatever the umask
  // is.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ::chmod(p.c_str(), mode);
}

// GoogleTest builds a new fixture for each test, so no test sees a key made by another. key_path()
// is asked again at each use because use_data_home() changes the answer.
class DataProtection : public ::testing::Test {
 protected:
  testing::ScopedHome home;
  fs::path key_path() const { return *protection_key_path(); }
};

TEST_F(DataProtection, RoundTripsAndCreatesAPrivateKey) {
  struct Case {
    std::string name;
    Bytes data;
    std::string entropy;
  };
  // The NUL case passes its length explicitly: built from a plain C string, the entropy would end
  // at "a" and the test would prove nothing about embedded NULs.
  const Case cases[] = {
      {"empty data, empty entropy", {}, ""},
      {"32 bytes, store entropy", Bytes(32, 0xA5), "halvane/storage-key/v2-dpapi"},
      {"text with NUL in entropy", bytes_of("hello"), std::string("a\0b", 3)},
      {"100 KiB", Bytes(100 * 1024, 0x3C), "probe-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = protect(c.data, c.entropy);
    ASSERT_TRUE(blob) << blob.error();
    // The overhead is the same for each size, so empty data gives a blob of exactly
    // kDataProtectionOverhead bytes.
    EXPECT_EQ(blob->size(), c.data.size() + kDataProtectionOverhead);
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "HVDP");
    auto back = unprotect(*blob, c.entropy);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.data);
  }
  EXPECT_EQ(key_path(), home.data_home / "halvane" / "protect-key");
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key_path()), 32u);
  // Only the key: the temporary file it was published from is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtection, EveryAlteredByteFails) {
  auto blob = protect(bytes_of("a secret worth keeping"), "entropy");
  ASSERT_TRUE(blob);
  // Flips the lowest bit of one byte at a time, for example "H" (0x48) to "I" (0x49). Bytes 0 to 4
  // are the header; from byte 5 on, the damage shows only when the blob is opened with the key.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes bad = *blob;
    bad[i] ^= 0x01;
    auto r = unprotect(bad, "entropy");
    ASSERT_FALSE(r) << "byte " << i;
    // The header is checked before any key is used.
    EXPECT_EQ(r.error(), i < 5 ? kDataInvalidText : kKeyNotValidText) << "byte " << i;
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, kDataProtectionOverhead - 1}) {
    auto r = unprotect(Bytes(blob->begin(), blob->begin() + static_cast<long>(n)), "entropy");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDataInvalidText) << n << " bytes";
  }
  // The 22-byte text less one byte still leaves more than the overhead, so the length check passes
  // and the failure comes from the key stage.
  auto shortened = unprotect(Bytes(blob->begin(), blob->end() - 1), "entropy");
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error(), kKeyNotValidText);
}

TEST_F(DataProtection, OpensOnlyWithTheSameEntropy) {
  auto blob = protect(bytes_of("x"), "one/entropy/text");
  ASSERT_TRUE(blob);
  // Empty, one character short, a trailing space and a changed capital: entropy is compared
  // exactly, with no trimming or case folding.
  for (std::string other : {"", "one/entropy/tex", "one/entropy/text ", "One/entropy/text"}) {
    auto r = unprotect(*blob, other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), kKeyNotValidText);
  }
}

TEST_F(DataProtection, ABlobFromAnotherAccountDoesNotOpen) {
  auto blob = protect(bytes_of("mine"), "e");
  ASSERT_TRUE(blob);

  // Another account: its own data home, with no key yet.
  home.use_data_home(home.root / "other-account");
  auto missing = unprotect(*blob, "e");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::string(kKeyNotValidText) + " (no data-protection key at " +
                                 (home.root / "other-account/halvane/protect-key").string() + ")");
  EXPECT_FALSE(fs::exists(home.root / "other-account")) << "unprotect must not create a key";

  // Once that account has a key of its own, the blob still does not open under it.
  ASSERT_TRUE(protect(bytes_of("theirs"), "e"));
  // A key exists now, so the error is the bare text without the note about a missing key file.
  auto foreign = unprotect(*blob, "e");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kKeyNotValidText);
}

TEST_F(DataProtection, RefusesKeyFilesItCannotTrust) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"31 bytes", [](const fs::path& p) { write_raw(p, Bytes(31, 1), 0600); }, "is shorter than a key"},
      {"33 bytes", [](const fs::path& p) { write_raw(p, Bytes(33, 1), 0600); }, "is longer than a key"},
      {"empty", [](const fs::path& p) { write_raw(p, {}, 0600); }, "is shorter than a key"},
      {"readable by others", [](const fs::path& p) { write_raw(p, Bytes(32, 1), 0644); }, "is open to other users"},
      {"a symbolic link",
       [](const fs::path& p) {
         // The link's target is itself an acceptable key (32 bytes, mode 0600), so the link alone
         // is the reason for refusal.
         write_raw(p.parent_path() / "elsewhere", Bytes(32, 1), 0600);
         fs::create_symlink("elsewhere", p);
       },
       "is a symbolic link"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "is not a regular file"},
  };
  // Only root can hand a file to another user.
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [](const fs::path& p) {
                       write_raw(p, Bytes(32, 1), 0600);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     "belongs to another user"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A data home per case ("case-0", "case-1" and so on) keeps one planted file from affecting
    // the next.
    const fs::path dir = home.root / ("case-" + std::to_string(i));
    home.use_data_home(dir);
    fs::create_directories(dir / "halvane");
    ::chmod((dir / "halvane").c_str(), 0700);
    c.plant(key_path());
    // symlink_status does not follow links, so a link replaced by a regular file would show as a
    // change of type.
    auto before = fs::symlink_status(key_path()).type();

    auto sealed = protect(bytes_of("x"), "e");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "data-protection key " + key_path().string() + ": " + c.reason);
    // A valid five-byte header padded to 40 bytes gets past the checks on the blob's form, so
    // unprotect() goes on to the key file and reports its fault.
    Bytes blob = bytes_of("HVDP\x01");
    blob.resize(40);
    auto opened = unprotect(blob, "e");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(c.reason), std::string::npos) << opened.error();
    // Nothing was repaired or replaced.
    EXPECT_EQ(fs::symlink_status(key_path()).type(), before);
  }
}

TEST_F(DataProtection, RefusesAKeyFolderOthersCanWriteOrThatIsALink) {
  fs::create_directories(home.data_home / "halvane");
  ::chmod((home.data_home / "halvane").c_str(), 0777);
  auto open_folder = protect(bytes_of("x"), "e");
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error(),
            "data-protection key " + (home.data_home / "halvane").string() + ": is writable by other users");
  // The folder is judged before a key is written into it.
  EXPECT_FALSE(fs::exists(key_path()));

  home.use_data_home(home.root / "linked");
  fs::create_directories(home.root / "linked");
  fs::create_directories(home.root / "real-folder");
  ::chmod((home.root / "real-folder").c_str(), 0700);
  // The target folder is private (0700), so only the link can cause the refusal; the target
  // staying empty shows that no key was written through it.
  fs::create_directory_symlink(home.root / "real-folder", home.root / "linked/halvane");
  auto linked = protect(bytes_of("x"), "e");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "data-protection key " + (home.root / "linked/halvane").string() + ": is a symbolic link");
  EXPECT_TRUE(fs::is_empty(home.root / "real-folder"));
}

TEST_F(DataProtection, ThreadsMakingTheFirstKeyAgreeOnOne) {
  constexpr int kThreads = 8;
  std::vector<Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own, already allocated element, so no lock is needed. A failed
      // protect() leaves that element empty, and the unprotect() after the joins reports it.
      auto r = protect(bytes_of("thread " + std::to_string(i)), "e");
      if (r) blobs[i] = *r;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Had two threads sealed with different keys, the blobs made under the key that was not kept
    // would fail here.
    auto r = unprotect(blobs[i], "e");
    ASSERT_TRUE(r) << "thread " << i << ": " << r.error();
    EXPECT_EQ(*r, bytes_of("thread " + std::to_string(i)));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace halvane::platform
