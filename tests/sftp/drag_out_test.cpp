// The drag folder: safe local names, the files a download writes into it, and the trim
// that keeps it small. Each test gets its own XDG_RUNTIME_DIR, so the private temporary
// folder (and the drag folder inside it) is a fresh one.

#include "sftp/drag_out.h"

#include "platform/known_folders.h"
#include "support/raw_files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace halvane::sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using halvane::testing::names_in;
using halvane::testing::read_file;
using halvane::testing::write_file;

// The time must not lie before 1970: the remainder would then be negative, and utimensat refuses a
// negative nanosecond part. For five seconds and 999 ms before kNow the split is 1699999994
// seconds and 1000000 nanoseconds.
void set_mtime(const fs::path& p, Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // AT_SYMLINK_NOFOLLOW dates a symbolic link itself and leaves its target alone, which the link
  // test relies on. ASSERT needs a function returning void, and it only leaves this helper; the
  // calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A fixed point in time with a whole second, so ages below are exact.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

class DragFolder : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. On failure the
  // caller gets an empty path. Asking for the folder does not create it, so callers that need it
  // on disk must do that themselves.
  fs::path folder() {
    auto dir = drag_temp_dir();
    EXPECT_TRUE(dir);
    return dir.value_or(fs::path());
  }
  // A regular file of `size` bytes in the drag folder, last written at `mtime`.
  void plant(const std::string& name, std::size_t size, Clock::time_point mtime) {
    // Creating a folder that already exists is no error, so several files can be planted in a row.
    fs::create_directories(folder());
    write_file(folder() / name, std::string(size, 'x'));
    // The time has to be set after the content, since writing would move it back to the present.
    set_mtime(folder() / name, mtime);
  }
  // Runs the whole cycle of create, write and commit and returns the final path, or an empty
  // string when create or commit fails. Failures are recorded through EXPECT, so tests that ignore
  // the result still fail.
  std::string commit_file(const std::string& name, const std::string& content) {
    auto w = DragFileWriter::create(name);
    EXPECT_TRUE(w.ok()) << w.error();
    if (!w) return {};
    EXPECT_TRUE(w->write(content).ok());
    auto path = w->commit();
    EXPECT_TRUE(path.ok()) << path.error();
    return path ? *path : std::string();
  }

  // GoogleTest builds a new fixture object for each test, so this member is set up again before
  // each test body and torn down after it.
  halvane::testing::TempHome home;
};

TEST(SanitizeFileName, Cases) {
  // The rows also pin the order of the steps. Trailing dots go before the device check, so "prn."
  // becomes "_prn", and the stem is compared without its trailing white space, so "aux .txt" is
  // caught but keeps its space. A two-byte control character yields one underscore, not two.
  // Literals such as "a\xC2\xA0" "b" are split because a hex escape takes in every hex digit that
  // follows, and b is one.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // nothing usable left
      {"", "download"},
      {"some/dir/", "download"},
      {"C:\\dir\\", "download"},
      {"..", "download"},
      {".", "download"},
      {" . . .", "download"},
      {"\xC2\xA0\xE3\x80\x80", "download"},  // no-break space, ideographic space
      // the last component only, either separator
      {"a/b/c.txt", "c.txt"},
      {"C:\\Users\\me\\file.txt", "file.txt"},
      {"mixed/path\\name.bin", "name.bin"},
      {"../../etc/passwd", "passwd"},
      // characters Windows refuses
      {"report:final?.txt", "report_final_.txt"},
      {"\"*<>|", "_____"},
      {"a\tb\nc\x7F", "a_b_c_"},
      {"c1\xC2\x85\xC2\x9F.txt", "c1__.txt"},
      {"\tname", "_name"},  // a replaced control is no longer white space to trim
      {"name?", "name_"},
      // trailing spaces and dots, leading white space
      {"notes. .", "notes"},
      {"file.txt ", "file.txt"},
      {"  lead and  inner  ", "lead and  inner"},
      {"\xE3\x80\x80wide.txt", "wide.txt"},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"\xC3\xBCnic\xC3\xB6" "de ok.txt", "\xC3\xBCnic\xC3\xB6" "de ok.txt"},
      // reserved device stems, any case and extension
      {"con", "_con"},
      {"Con.txt", "_Con.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"com1.log", "_com1.log"},
      {"LPT9", "_LPT9"},
      {"prn.", "_prn"},
      {"  aux", "_aux"},
      {"aux .txt", "_aux .txt"},
      {"aux\xE3\x80\x80.txt", "_aux\xE3\x80\x80.txt"},
      {"COM10.txt", "COM10.txt"},
      {"com0", "com0"},
      {"lpt", "lpt"},
      {"console.txt", "console.txt"},
      {".con", ".con"},
      // bytes that are not UTF-8 read as U+FFFD
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST_F(DragFolder, LiesInThePrivateTemporaryFolderAndIsNotCreatedByAsking) {
  const auto temp = platform::private_temp_dir();
  ASSERT_TRUE(temp.path) << temp.error;
  const auto dir = drag_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->string(), (*temp.path / "vyr-sftp-drag").string());
  // Checked after drag_temp_dir has been called, so a version that creates the folder while
  // working out its path fails here.
  EXPECT_FALSE(fs::exists(*temp.path / "vyr-sftp-drag"));
}

TEST_F(DragFolder, ACommittedFileHoldsEveryWrittenByteUnderItsSanitisedName) {
  // The name is given as a remote path with characters that need replacing, so the writer itself
  // has to sanitise it; the test never calls sanitize_file_name.
  auto w = DragFileWriter::create("/srv/logs/report:final?.txt");
  ASSERT_TRUE(w.ok()) << w.error();
  // The folder did not exist before, so create made it, and its mode is checked before anything is
  // written.
  EXPECT_EQ(halvane::testing::mode_of(folder()), 0700u);
  std::string content;
  for (int i = 0; i < 300; ++i) content += std::string(1000, static_cast<char>('a' + i % 26));
  // 300000 bytes in pieces of 4096 make 74 writes, the last one 992 bytes long because substr
  // stops at the end. The letter changes every 1000 bytes, out of step with the pieces, so a lost
  // piece would show in the comparison.
  for (std::size_t at = 0; at < content.size(); at += 4096)
    ASSERT_TRUE(w->write(std::string_view(content).substr(at, 4096)).ok());
  // Until the commit nothing carries the final name.
  EXPECT_FALSE(fs::exists(folder() / "report_final_.txt"));

  auto path = w->commit();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (folder() / "report_final_.txt").string());
  EXPECT_EQ(read_file(*path), content);
  EXPECT_EQ(halvane::testing::mode_of(*path), 0600u);
  // The listing holds the final name alone, so whatever file took the bytes before the commit is
  // gone as well.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"report_final_.txt"});
}

TEST_F(DragFolder, AnEmptyDownloadCommitsAnEmptyFile) {
  const std::string path = commit_file("empty.bin", "");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(DragFolder, ACommitReplacesTheEarlierFileOfThatName) {
  // The earlier content is the longer one on purpose: overwriting in place without truncating
  // would leave its tail behind "second".
  commit_file("same.txt", "first content, the longer one");
  const std::string path = commit_file("same.txt", "second");
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"same.txt"});
}

TEST_F(DragFolder, ADroppedWriterLeavesNothingAndTheEarlierFileWhole) {
  commit_file("same.txt", "the complete earlier copy");
  {
    auto w = DragFileWriter::create("same.txt");
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(w->write(std::string("half of a new")).ok());
    DragFileWriter moved = std::move(*w);  // the moved-from writer must not remove it
    // Writing goes on through the moved-to writer, which shows that the open file moved along with
    // it. At the end of the block moved is destroyed before w, and neither may leave a file behind
    // or touch the committed copy.
    ASSERT_TRUE(moved.write(std::string(" download")).ok());
  }
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"same.txt"});
  EXPECT_EQ(read_file(folder() / "same.txt"), "the complete earlier copy");

  auto w = DragFileWriter::create("other.txt");
  ASSERT_TRUE(w.ok()) << w.error();
  // The listing is taken while w is still in scope, so abort itself has to remove the file and
  // cannot leave that to the destructor.
  w->abort();
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"same.txt"});
}

TEST_F(DragFolder, TwoDownloadsOfOneNameDoNotMixTheirBytes) {
  auto first = DragFileWriter::create("same.txt");
  // Both writers are open under one name at the same time, so each needs a partial file of its
  // own.
  auto second = DragFileWriter::create("same.txt");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->write(std::string("AAAAAAAA")).ok());
  ASSERT_TRUE(second->write(std::string("BB")).ok());

  auto path = first->commit();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(*path), "AAAAAAAA");
  // The second writer keeps working after the first has committed. Its own commit then replaces
  // the file, so the last commit wins with "BBBB" and none of the A bytes remain.
  ASSERT_TRUE(second->write(std::string("BB")).ok());
  ASSERT_TRUE(second->commit().ok());
  EXPECT_EQ(read_file(*path), "BBBB");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"same.txt"});
}

TEST_F(DragFolder, AFolderThatIsNotPrivateIsRefused) {
  // The link's target is itself private, with mode 0700, so a check that follows the link would
  // accept it. The refusal has to come from looking at the link.
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* error;
  } cases[] = {
      {"a symbolic link to a private folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); },
       "Failed to create temp dir: the drag folder is a symbolic link"},
      {"a folder open to others",
       [](const fs::path& p) {
         // The mode given by create_directory is narrowed by the umask, so chmod sets 0755
         // explicitly.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0755);
       },
       "Failed to create temp dir: the drag folder is not private"},
      {"a regular file", [](const fs::path& p) { write_file(p, "x"); },
       "Failed to create temp dir: the drag folder is not a directory"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the previous row put there. For a symbolic link remove_all deletes the link and
    // not the folder it points to, so elsewhere survives for the check below.
    fs::remove_all(folder(), ec);
    c.make(folder());
    auto w = DragFileWriter::create("x.txt");
    ASSERT_FALSE(w.ok()) << c.what;
    EXPECT_EQ(w.error(), c.error) << c.what;
    // Being refused is not enough: nothing may have been written through the link before the error
    // came back.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.what;
  }
}

TEST_F(DragFolder, CleanupOfAMissingFolderRemovesNothing) {
  // Zero for both limits is the strictest cleanup possible, yet a folder that does not exist
  // counts as success with 0 bytes removed.
  auto removed = cleanup_drag_folder(0, 0, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 0u);
}

TEST_F(DragFolder, CleanupOfAFolderThatCannotBeListedGivesTheSystemsText) {
  // A regular file in the folder's place makes the listing fail with ENOTDIR, whose system text is
  // what the caller must receive unchanged.
  write_file(folder(), "not a folder");
  auto removed = cleanup_drag_folder(0, 0, kNow);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Not a directory");
}

TEST_F(DragFolder, CleanupRemovesFilesOlderThanTheAgeInWholeSeconds) {
  // The sizes are powers of two, so the sum of removed bytes tells exactly which files went: 3 can
  // only be 1 + 2.
  struct Plant {
    const char* name;
    std::size_t size;
    Clock::time_point mtime;
    bool removed;
  } plants[] = {
      {"ten-seconds", 1, kNow - 10s, true},
      {"six-seconds", 2, kNow - 6s, true},
      {"five-and-a-bit", 4, kNow - 5s - 999ms, false},  // five whole seconds
      {"exactly-five", 8, kNow - 5s, false},
      {"fresh", 16, kNow, false},
      {"future", 32, kNow + 1h, false},
  };
  for (const auto& p : plants) plant(p.name, p.size, p.mtime);
  // UINT64_MAX keeps the size rule out of play. Ages are cut to whole seconds and must exceed the
  // limit: 5.999 s counts as 5, which is not more than 5, so that file stays while the one of 6 s
  // goes.
  auto removed = cleanup_drag_folder(5, UINT64_MAX, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 3u);
  for (const auto& p : plants) EXPECT_EQ(!fs::exists(folder() / p.name), p.removed) << p.name;
}

TEST_F(DragFolder, CleanupWithAgeZeroTakesEveryFileAtLeastOneSecondOld) {
  plant("one-second", 1, kNow - 1s);
  plant("half-second", 2, kNow - 500ms);
  plant("now", 4, kNow);
  // With a limit of 0 the same rounding decides: 1 s is more than 0 and goes, while 500 ms counts
  // as 0 and stays.
  auto removed = cleanup_drag_folder(0, UINT64_MAX, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"half-second", "now"}));
}

TEST_F(DragFolder, CleanupRemovesTheOldestUntilTheRestFits) {
  plant("oldest", 40, kNow - 30s);
  plant("middle", 30, kNow - 20s);
  plant("newest", 30, kNow - 10s);
  // The age limit of an hour spares all three. They add up to 100 bytes; removing the oldest
  // leaves 60, still over 50, and removing the middle one leaves 30, so 40 + 30 = 70 bytes go.
  auto removed = cleanup_drag_folder(3600, 50, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 70u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"newest"});
}

TEST_F(DragFolder, CleanupBySizeTakesFutureFilesLast) {
  plant("future", 10, kNow + 1h);
  plant("old", 10, kNow - 2s);
  plant("older", 10, kNow - 3s);
  // The total of 30 shrinks to 20 and then to 10. Reaching the limit exactly is enough, so the
  // future file, which sorts as the newest, is kept.
  auto removed = cleanup_drag_folder(3600, 10, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 20u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"future"});
}

TEST_F(DragFolder, CleanupBySizeKeepsListingOrderForEqualTimes) {
  for (const char* name : {"a", "b", "c", "d"}) plant(name, 10, kNow - 1min);
  std::vector<std::string> listed;
  // The order of a directory listing is unspecified, so it is read here and not assumed to be a,
  // b, c, d. With equal times the sort must be stable for the first two listed to be the ones
  // removed, taking 40 bytes down to 20.
  for (const auto& e : fs::directory_iterator(folder())) listed.push_back(e.path().filename().string());
  auto removed = cleanup_drag_folder(3600, 20, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 20u);
  EXPECT_FALSE(fs::exists(folder() / listed[0]));
  EXPECT_FALSE(fs::exists(folder() / listed[1]));
  EXPECT_TRUE(fs::exists(folder() / listed[2]));
  EXPECT_TRUE(fs::exists(folder() / listed[3]));
}

TEST_F(DragFolder, CleanupLeavesLinksAndFoldersAloneAndDoesNotCountThem) {
  const fs::path outside = home.path() / "outside.bin";
  write_file(outside, std::string(1000, 'o'));
  set_mtime(outside, kNow - 1h);
  plant("kept.txt", 10, kNow);
  fs::create_directory(folder() / "sub");
  write_file(folder() / "sub" / "inner.txt", std::string(1000, 'i'));
  set_mtime(folder() / "sub" / "inner.txt", kNow - 1h);
  // Set after inner.txt was created, because adding an entry updates the time of the folder that
  // holds it.
  set_mtime(folder() / "sub", kNow - 1h);
  fs::create_symlink(outside, folder() / "link.bin");
  set_mtime(folder() / "link.bin", kNow - 1h);

  // Old enough for the age rule, and far over the size limit if the link counted.
  auto removed = cleanup_drag_folder(60, 10, kNow);
  ASSERT_TRUE(removed.ok()) << removed.error();
  // The one file that counts is kept.txt, whose 10 bytes just meet the limit and whose age is
  // zero, so neither rule applies to it.
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"kept.txt", "link.bin", "sub"}));
  EXPECT_TRUE(fs::exists(folder() / "sub" / "inner.txt"));
  // The target must outlive the cleanup too, in case the link was followed and not merely listed.
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace halvane::sftp
