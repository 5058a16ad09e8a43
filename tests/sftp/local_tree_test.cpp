// The local side of uploads: the folder test and the walk of a local tree into the rows
// a directory upload sends, in their order.

#include "sftp/local_tree.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace halvane::sftp {
namespace {

namespace fs = std::filesystem;
using halvane::testing::read_file;
using halvane::testing::write_file;

// GoogleTest builds a new fixture for each test, so trees do not leak from one test to the next.
// root() just forms a path and creates nothing; tests that begin with write_file rely on it to
// make the missing parent folders.
class LocalTree : public ::testing::Test {
 protected:
  fs::path root() const { return home.path() / "tree"; }
  std::string root_text() const { return root().string(); }

  halvane::testing::TempHome home;
};

// Leaves out local_path, which depends on the temporary folder; tests that care about it check it
// on the entries themselves.
struct Row {
  std::string relative_path;
  bool is_dir;
  std::uint64_t size;
  // Lets EXPECT_EQ compare whole vectors of rows.
  bool operator==(const Row&) const = default;
};

// Must sit in the namespace of Row so that GoogleTest finds it by argument lookup; without it a
// failure would print raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.relative_path << (r.is_dir ? " dir " : " file ") << r.size << "}";
}

std::vector<Row> rows_of(const std::vector<UploadDirEntry>& entries) {
  std::vector<Row> out;
  for (const auto& e : entries) out.push_back({e.relative_path, e.is_dir, e.size});
  return out;
}

// The answer is about what a link points to: a link to a folder counts as a folder, a link to a
// file does not.
TEST_F(LocalTree, IsLocalDirFollowsLinksAndAnswersFalseOnAnyError) {
  fs::create_directories(root() / "folder");
  write_file(root() / "file.txt", "x");
  fs::create_directory_symlink(root() / "folder", root() / "link-to-folder");
  fs::create_symlink(root() / "file.txt", root() / "link-to-file");
  fs::create_symlink(root() / "missing", root() / "dangling");
  // The cases fail in different ways: "missing" does not exist, "dangling" exists as a link
  // without a target, "file.txt/x" uses a file as a folder, and the last path is empty. Each must
  // come back as false and not as an exception.
  struct Case {
    fs::path path;
    bool is_dir;
  } cases[] = {
      {root() / "folder", true},          {root() / "link-to-folder", true}, {root() / "file.txt", false},
      {root() / "link-to-file", false},   {root() / "dangling", false},      {root() / "missing", false},
      {root() / "file.txt" / "x", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_dir(c.path.string()), c.is_dir) << c.path;
}

// The order is over whole relative paths, not folder by folder. "a-b.txt" therefore falls between
// "a" and "a/x.txt", as '-' is 0x2D and '/' is 0x2F. A folder still comes before its contents,
// because its path is a prefix of theirs, so creating rows in order never needs a parent that is
// not there yet.
TEST_F(LocalTree, RowsComeSortedByRelativePathBytes) {
  write_file(root() / "a" / "x.txt", "12345");
  write_file(root() / "a-b.txt", "123");
  write_file(root() / "z.txt", "");
  write_file(root() / "\xC3\xA9.txt", "1");
  write_file(root() / "B" / "deep" / "er" / "leaf", "12");
  // Folders without files must have rows too, or an upload would lose them.
  fs::create_directories(root() / "empty" / "inner");

  // The extra slash on the root must leave no trace: neither a leading slash in the relative paths
  // nor a double one in local_path.
  auto walked = walk_local_tree(root_text() + "/");
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(rows_of(*walked), (std::vector<Row>{
                                  {"B", true, 0},
                                  {"B/deep", true, 0},
                                  {"B/deep/er", true, 0},
                                  {"B/deep/er/leaf", false, 2},
                                  {"a", true, 0},
                                  {"a-b.txt", false, 3},  // '-' sorts before '/'
                                  {"a/x.txt", false, 5},
                                  {"empty", true, 0},
                                  {"empty/inner", true, 0},
                                  {"z.txt", false, 0},
                                  {"\xC3\xA9.txt", false, 1},
                              }));
  // A folder has nothing to open, so its local_path is empty; a file carries the full path to read
  // from.
  for (const auto& e : *walked) {
    if (e.is_dir)
      EXPECT_EQ(e.local_path, "") << e.relative_path;
    else
      EXPECT_EQ(e.local_path, (root() / e.relative_path).string()) << e.relative_path;
  }
}

// No rows is a success, not an error, and the root itself is not listed as a row.
TEST_F(LocalTree, AnEmptyFolderGivesNoRows) {
  fs::create_directories(root());
  auto walked = walk_local_tree(root_text());
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_TRUE(walked->empty());
}

TEST_F(LocalTree, LinksAreSkippedAndNeverFollowed) {
  // Lies beside the tree and not in it, so its file can reach the rows only if the walk follows a
  // link.
  const fs::path outside = home.path() / "outside";
  write_file(outside / "secret.txt", "not to be uploaded");
  write_file(root() / "real.txt", "r");
  fs::create_directory_symlink(outside, root() / "linked-folder");
  fs::create_symlink(outside / "secret.txt", root() / "linked-file");
  // A link with no target must be passed over like the others and not make the whole walk fail.
  fs::create_symlink(home.path() / "missing", root() / "dangling");

  auto walked = walk_local_tree(root_text());
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(rows_of(*walked), (std::vector<Row>{{"real.txt", false, 1}}));
}

TEST_F(LocalTree, PipesAndSocketsAreSkipped) {
  write_file(root() / "real.txt", "r");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (root() / "sock").string();
  // Strictly less, because the path and its final NUL must both fit in sun_path; the copy below
  // takes size() + 1 bytes.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Binding is what creates the socket's file. Closing the descriptor does not remove it, so it is
  // still in the tree when the walk runs.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
  // Walking must not open them: a pipe would wait for a writer for ever.
  auto walked = walk_local_tree(root_text());
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(rows_of(*walked), (std::vector<Row>{{"real.txt", false, 1}}));
}

// The root is the exception to skipping links: the user chose it, so it is followed. The link is
// made outside root(), so it cannot turn up among the rows.
TEST_F(LocalTree, ALinkToAFolderIsARootToWalk) {
  write_file(root() / "inside.txt", "12");
  fs::create_directory_symlink(root(), home.path() / "root-link");
  auto walked = walk_local_tree((home.path() / "root-link").string());
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(rows_of(*walked), (std::vector<Row>{{"inside.txt", false, 2}}));
}

// A file, a link to a file and a missing path share one message, so callers cannot tell them apart
// by the error.
TEST_F(LocalTree, ARootThatIsNotAFolderIsRefused) {
  write_file(root() / "file.txt", "x");
  fs::create_symlink(root() / "file.txt", root() / "link-to-file");
  for (const fs::path& p : {root() / "file.txt", root() / "link-to-file", root() / "missing"}) {
    auto walked = walk_local_tree(p.string());
    ASSERT_FALSE(walked.ok()) << p;
    EXPECT_EQ(walked.error(), "Local path is not a directory") << p;
  }
}

// A backslash is an ordinary character in a Linux name but turns into '/' in the relative path, so
// the check for dot components has to come after that change: the single name "..\..\x" becomes
// "../../x" and is refused. Components are compared whole, which is why "..x" and "..." pass.
TEST_F(LocalTree, BackslashesBecomeSlashesAndDotComponentsAreRefused) {
  struct Case {
    std::string folder;  // below the root, made with '/'
    std::string name;    // one Linux name, backslashes and all
    // Holds the expected path or the full error text; the loop tells them apart by the "Unsafe" at
    // the start.
    std::string relative_or_error;
  } cases[] = {
      {"", "a\\b.txt", "a/b.txt"},
      {"", "..x", "..x"},
      {"", "x..", "x.."},
      {"", "...", "..."},
      {"", "..\\..\\x", "Unsafe name in local folder: ../../x"},
      {"", ".\\x", "Unsafe name in local folder: ./x"},
      {"", "x\\..", "Unsafe name in local folder: x/.."},
      {"sub", "..\\escape", "Unsafe name in local folder: sub/../escape"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // All cases share one fixture, so the tree is cleared each round. A file left from the round
    // before would add a second row, or bring its own refusal into a case that should pass.
    fs::remove_all(root(), ec);
    const fs::path dir = c.folder.empty() ? root() : root() / c.folder;
    write_file(dir / c.name, "payload");
    auto walked = walk_local_tree(root_text());
    if (c.relative_or_error.starts_with("Unsafe")) {
      ASSERT_FALSE(walked.ok()) << c.name;
      EXPECT_EQ(walked.error(), c.relative_or_error);
    } else {
      ASSERT_TRUE(walked.ok()) << c.name << ": " << walked.error();
      // "a\b.txt" gives one row and none for a folder "a", because no such folder exists locally.
      ASSERT_EQ(walked->size(), 1u) << c.name;
      EXPECT_EQ(walked->back().relative_path, c.relative_or_error);
      // Reading through local_path shows that it keeps the real name, backslashes included.
      EXPECT_EQ(read_file(walked->back().local_path), "payload") << c.name;
    }
  }
}

TEST_F(LocalTree, NamesThatAreNotUtf8AreReplacedInTheRelativePathOnly) {
  // 0xE9 at the end of the folder name is one unfinished sequence and gives one U+FFFD. 0xFF and
  // 0xFE can never occur in UTF-8, so each gets its own and the file name shows two.
  write_file(root() / "caf\xE9" / "b\xFF\xFE.txt", "bytes");
  auto walked = walk_local_tree(root_text());
  ASSERT_TRUE(walked.ok()) << walked.error();
  ASSERT_EQ(walked->size(), 2u);
  EXPECT_EQ((*walked)[0].relative_path, "caf\xEF\xBF\xBD");
  EXPECT_EQ((*walked)[1].relative_path, "caf\xEF\xBF\xBD/b\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  // The local path still names the file, so the upload can open it.
  EXPECT_EQ((*walked)[1].local_path, (root() / "caf\xE9" / "b\xFF\xFE.txt").string());
  EXPECT_EQ(read_file((*walked)[1].local_path), "bytes");
}

}  // namespace
}  // namespace halvane::sftp
