#include "core/atomic_file.h"

#include "core/posix_file.h"

#include "support/file_size_limit.h"
#include "support/process.h"
#include "support/raw_files.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvane::core {
namespace {

namespace fs = std::filesystem;
using halvane::testing::Bytes;
using halvane::testing::bytes_of;
using halvane::testing::names_in;
using halvane::testing::read_raw;

class AtomicFile : public ::testing::Test {
 protected:
  halvane::testing::ScopedHome home;
  fs::path dir() const { return home.root / "w"; }
};

TEST_F(AtomicFile, WritesExactlyTheBytesAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    fs::path target;
    bool exists_before;
    Bytes bytes;
  };
  const Case cases[] = {
      {"new folder chain", "w/new/deeper/archive.hvm", false, bytes_of("archive")},
      {"replaces an existing file", "w/existing.enc", true, bytes_of("new content")},
      {"empty buffer", "w/empty.bin", true, {}},
      {"trailing separator", "w/slash.bin/", false, bytes_of("s")},
  };
  for (const auto& c : cases) {
    const fs::path target = home.root / c.target;
    const fs::path file = fs::path(target.string().substr(0, target.string().find_last_not_of('/') + 1));
    if (c.exists_before) halvane::testing::write_raw(file, bytes_of("old content that is longer"));
    auto r = write_file_atomic(target, c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(read_raw(file), c.bytes) << c.name;
    EXPECT_EQ(halvane::testing::mode_of(file), 0600u) << c.name;
  }
  EXPECT_TRUE(halvane::testing::temp_files_below(home.root).empty());
  EXPECT_EQ(halvane::testing::mode_of(dir() / "new"), 0700u);
  EXPECT_EQ(halvane::testing::mode_of(dir() / "new/deeper"), 0700u);
}

TEST_F(AtomicFile, ABareNameGoesToTheCurrentFolder) {
  fs::create_directories(dir());
  const fs::path before = fs::current_path();
  fs::current_path(dir());
  auto r = write_file_atomic("bare.txt", std::string_view("here"));
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"bare.txt"});
}

TEST_F(AtomicFile, PathsWithoutAParentAreRefused) {
  for (std::string path : {"", "/", "//"}) {
    auto r = write_file_atomic(path, std::string_view("x"));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "Invalid destination path: " + path);
  }
}

TEST_F(AtomicFile, AFolderAtTheTargetFailsAndLeavesNoTemporaryFile) {
  fs::create_directories(dir() / "target.hvm" / "inside");
  auto r = write_file_atomic(dir() / "target.hvm", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"target.hvm"});
  EXPECT_TRUE(fs::exists(dir() / "target.hvm" / "inside"));
}

// A full disk, stood in for by a file size limit: the write fails, the old file keeps
// every byte and the partly written temporary file is removed.
TEST_F(AtomicFile, AFailedWriteKeepsTheOldFileWhole) {
  halvane::testing::write_raw(dir() / "store.enc", bytes_of("the previous, complete content"));
  Result<void> r;
  {
    halvane::testing::FileSizeLimit limit(8);
    ASSERT_TRUE(limit.set());
    r = write_file_atomic(dir() / "store.enc", Bytes(4096, 'n'));
  }

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_EQ(read_raw(dir() / "store.enc"), bytes_of("the previous, complete content"));
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"store.enc"});
}

// Content written in pieces lands whole; a producer that fails part way (a full disk
// after some pieces) fails the call with its error, and the old file keeps every byte.
TEST_F(AtomicFile, ContentWrittenInPiecesLandsWholeOrNotAtAll) {
  auto pieces = [](int count, int fail_at) {
    return [count, fail_at](int fd) {
      for (int i = 0; i < count; ++i) {
        if (i == fail_at) return ENOSPC;
        const std::string piece = "piece " + std::to_string(i) + "\n";
        if (int e = write_all(fd, piece); e != 0) return e;
      }
      return 0;
    };
  };
  ASSERT_TRUE(write_file_atomic_with(dir() / "result.json", pieces(3, -1)));
  EXPECT_EQ(read_raw(dir() / "result.json"), bytes_of("piece 0\npiece 1\npiece 2\n"));

  auto r = write_file_atomic_with(dir() / "result.json", pieces(5, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device");
  EXPECT_EQ(read_raw(dir() / "result.json"), bytes_of("piece 0\npiece 1\npiece 2\n"));
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"result.json"});
}

TEST_F(AtomicFile, AFileWhereAFolderShouldBeFails) {
  halvane::testing::write_raw(dir() / "blocker", bytes_of("a file"));
  auto r = write_file_atomic(dir() / "blocker" / "x.enc", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

// Where the file system lacks RENAME_NOREPLACE (renameat2 answers EINVAL, here made so
// by a seccomp filter in a child), the move still never replaces what stands at the
// new name.
TEST_F(AtomicFile, RenamingWithoutReplacingFallsBackToALink) {
  halvane::testing::write_raw(dir() / "free-from", bytes_of("moves"));
  halvane::testing::write_raw(dir() / "taken-from", bytes_of("stays"));
  halvane::testing::write_raw(dir() / "taken-to", bytes_of("kept"));
  struct Case {
    std::string from, to, answer;
  } cases[] = {
      {"free-from", "free-to", "0"},
      {"taken-from", "taken-to", "File exists"},
      {"missing", "other", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto run = halvane::testing::run_process(
        {CORE_CHILD, "rename-without-renameat2", (dir() / c.from).string(), (dir() / c.to).string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.answer + "\n") << c.from;
  }
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"free-to", "taken-from", "taken-to"}));
  EXPECT_EQ(read_raw(dir() / "free-to"), bytes_of("moves"));
  EXPECT_EQ(read_raw(dir() / "taken-from"), bytes_of("stays"));
  EXPECT_EQ(read_raw(dir() / "taken-to"), bytes_of("kept"));

  // Without the filter the same answers come from renameat2 itself.
  EXPECT_EQ(rename_without_replacing(dir() / "taken-from", dir() / "taken-to"), EEXIST);
  EXPECT_EQ(rename_without_replacing(dir() / "taken-from", dir() / "moved"), 0);
  EXPECT_EQ(read_raw(dir() / "moved"), bytes_of("stays"));
}

}  // namespace
}  // namespace halvane::core
