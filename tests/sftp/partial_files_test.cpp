// The partial file of a cancelled download goes only by its transfer's id, only while
// it is a plain file; and the local existence check that comes before an overwrite.

#include "sftp/partial_commands.h"
#include "sftp_fixture.h"

#include <fstream>

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(SftpTest, APartialFileGoesOnlyByItsTransferAndOnlyAsAPlainFile) {
  const fs::path base = home.path();
  EXPECT_EQ(call("sftp_remove_partial", {{"transferId", "never-cancelled"}}).message(),
            "No partial file is kept for this transfer");

  std::ofstream(base / "part.bin") << "half";
  sftp::note_partial_download("t-file", (base / "part.bin").string());
  EXPECT_EQ(call("sftp_remove_partial", {{"transferId", "t-file"}}).json(), true);
  EXPECT_FALSE(fs::exists(base / "part.bin"));
  // Forgotten once removed: the id removes nothing a second time.
  EXPECT_EQ(call("sftp_remove_partial", {{"transferId", "t-file"}}).message(), "No partial file is kept for this transfer");

  // Replaced by a folder, or by a link to a file elsewhere: left alone.
  fs::create_directories(base / "now-a-folder");
  std::ofstream(base / "precious.txt") << "keep";
  fs::create_symlink(base / "precious.txt", base / "now-a-link");
  for (const char* name : {"now-a-folder", "now-a-link"}) {
    sftp::note_partial_download(name, (base / name).string());
    EXPECT_EQ(call("sftp_remove_partial", {{"transferId", name}}).message(),
              "Not removed, no longer a plain file: " + (base / name).string());
    EXPECT_TRUE(fs::exists(fs::symlink_status(base / name))) << name;
  }
  EXPECT_EQ(read_file(base / "precious.txt"), "keep");

  // Already gone: nothing to do, and no failure.
  sftp::note_partial_download("t-gone", (base / "gone.bin").string());
  EXPECT_EQ(call("sftp_remove_partial", {{"transferId", "t-gone"}}).json(), false);

  // The record is bounded: the oldest of many goes first.
  std::ofstream(base / "first.bin") << "x";
  sftp::note_partial_download("t-first", (base / "first.bin").string());
  for (int i = 0; i < 300; ++i) sftp::note_partial_download("t-" + std::to_string(i), (base / "none").string());
  EXPECT_FALSE(sftp::partial_download_of("t-first"));
  EXPECT_TRUE(sftp::partial_download_of("t-299"));
  EXPECT_TRUE(fs::exists(base / "first.bin"));
}

TEST_F(SftpTest, LocalPathExistsSeesFilesFoldersAndDanglingLinks) {
  const fs::path base = home.path();
  std::ofstream(base / "file") << "x";
  fs::create_directories(base / "folder");
  fs::create_symlink(base / "missing", base / "dangling");
  struct Row {
    fs::path path;
    bool exists;
  } rows[] = {{base / "file", true}, {base / "folder", true}, {base / "dangling", true}, {base / "missing", false},
              {base / "file" / "below", false}, {"", false}};
  for (const auto& r : rows) EXPECT_EQ(call("local_path_exists", {{"path", r.path.string()}}).json(), r.exists) << r.path;
}

}  // namespace
}  // namespace halvane::testing
