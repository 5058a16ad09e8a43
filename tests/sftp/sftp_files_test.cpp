// Listing, single remote operations and the drag-out copies through the commands,
// against real sshd (whose files are this machine's, so the test checks them on disk).

#include "sftp_fixture.h"

#include <sys/stat.h>
#include <sys/time.h>

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

// Files and folders are laid out directly on disk, the SFTP commands act on them through a real
// sshd, and both the JSON answers and the disk are checked afterwards. Retargeted sessions are
// used, so no terminal is involved. The tests for local folders and the drag icon need no server
// at all. Modification times are set on the path itself, without following a link, and only after
// the content is written, since writing would change them again. Several tests go through their
// steps in a fixed order, each relying on the disk, working folder or copy the previous ones left.
void set_mtime(const fs::path& p, std::time_t t) {
  const timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0);
}

TEST_F(SftpTest, ListingShowsRowsInOrderWithTheirKeys) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  dir.mkdir("Zeta");
  dir.mkdir("alpha");
  dir.write("B.txt", "12345");
  dir.write("a.txt", "");
  dir.write("a.txt.bak", "");
  ::chmod((dir.path() / "B.txt").c_str(), 04755);
  ::chmod((dir.path() / "a.txt").c_str(), 0640);
  // The time shown is cut to the minute, not rounded: 01:00:59 is listed as 01:00.
  set_mtime(dir.path() / "B.txt", 86400 + 3600 + 59);  // 1970-01-02 01:00:59
  fs::create_symlink("Zeta", dir.path() / "link");
  ASSERT_TRUE(retarget("l1", server.port()).ok);
  auto listed = call("sftp_list", {{"sessionId", "l1"}, {"path", dir.str()}});
  ASSERT_TRUE(listed.ok) << listed.text;
  std::vector<std::string> names;
  for (const auto& e : listed.json()) names.push_back(e["name"]);
  // Folders come first, then everything else, each group by byte value. That puts "Zeta" before
  // "alpha" and "B.txt" before "a.txt", and "a.txt" before the longer name it begins. The link
  // sorts among the files although it points to a folder.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "B.txt", "a.txt", "a.txt.bak", "link"}));
  // Keys in their declared order, snake case.
  const auto first_row = listed.text.substr(0, listed.text.find('}') + 1);
  // Checked on the raw text, because the parsed JSON object sorts its keys and would hide the
  // order they were sent in.
  EXPECT_EQ(first_row.rfind("[{\"name\":\"Zeta\",\"is_dir\":true,\"size\":", 0), 0u) << first_row;
  EXPECT_LT(first_row.find("\"size\""), first_row.find("\"modified\""));
  EXPECT_LT(first_row.find("\"modified\""), first_row.find("\"permissions\""));
  for (const auto& e : listed.json()) {
    if (e["name"] == "B.txt") {
      // The mode was 04755. The set-user-id bit is not shown, so the owner's part reads "rwx" and
      // not "rws".
      EXPECT_EQ(e["permissions"], "rwxr-xr-x");
      EXPECT_EQ(e["is_dir"], false);
      EXPECT_EQ(e["size"], 5);
      EXPECT_EQ(e["modified"], "1970-01-02 01:00");
    }
    if (e["name"] == "a.txt") {
      EXPECT_EQ(e["permissions"], "rw-r-----");
    }
    if (e["name"] == "link") {
      EXPECT_EQ(e["is_dir"], false);  // OpenSSH reports the link itself
    }
  }
  // Without a path the working folder is listed; an empty one only holds . and ..
  dir.mkdir("hollow");
  ASSERT_TRUE(call("sftp_cd", {{"sessionId", "l1"}, {"path", dir.str() + "/hollow"}}).ok);
  auto hollow = call("sftp_list", {{"sessionId", "l1"}});
  ASSERT_TRUE(hollow.ok) << hollow.text;
  // An empty folder must give an empty array, not null.
  EXPECT_EQ(hollow.text, "[]");
  auto missing = call("sftp_list", {{"sessionId", "l1"}, {"path", dir.str() + "/nope"}});
  EXPECT_EQ(missing.message().rfind("Failed to list directory: ", 0), 0u) << missing.message();
  EXPECT_NE(missing.message().find("SSH_FX_NO_SUCH_FILE"), std::string::npos) << missing.message();
  // A listing failure leaves the handle as it was.
  EXPECT_EQ(call("sftp_cwd", {{"sessionId", "l1"}}).json(), dir.str() + "/hollow");
}

TEST_F(SftpTest, SingleOperationsMapTheServersAnswers) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  dir.write("f.txt", "f");
  dir.write("full/inner.txt", "i");
  dir.mkdir("empty");
  // The target does not exist, so this tells a check that follows links from one that looks at the
  // link itself.
  fs::create_symlink("gone", dir.path() / "dangling");
  ASSERT_TRUE(retarget("o1", server.port()).ok);
  const auto p = [&](const char* rel) { return dir.str() + "/" + rel; };

  EXPECT_EQ(call("sftp_exists", {{"sessionId", "o1"}, {"path", p("f.txt")}}).json(), true);
  EXPECT_EQ(call("sftp_exists", {{"sessionId", "o1"}, {"path", p("nothing")}}).json(), false);
  // The link is there, but the check follows it and finds nothing.
  EXPECT_EQ(call("sftp_exists", {{"sessionId", "o1"}, {"path", p("dangling")}}).json(), false);

  // The rows run in order and build on each other. The refused removal of f.txt as a folder leaves
  // it for the renames, the first of which is refused because its target exists; the second turns
  // it into g.txt, which the last row removes.
  struct Row {
    const char* command;
    nlohmann::json args;
    const char* failure;  // nullptr: succeeds
  } rows[] = {
      {"sftp_mkdir", {{"path", p("empty")}}, "Failed to create directory: "},
      {"sftp_mkdir", {{"path", p("no/parent")}}, "Failed to create directory: "},
      {"sftp_mkdir", {{"path", p("made")}}, nullptr},
      {"sftp_delete", {{"path", p("full")}, {"isDir", false}}, "Failed to remove file: "},
      {"sftp_delete", {{"path", p("f.txt")}, {"isDir", true}}, "Failed to remove directory: "},
      {"sftp_delete", {{"path", p("full")}, {"isDir", true}}, "Failed to remove directory: "},
      {"sftp_delete", {{"path", p("empty")}, {"isDir", true}}, nullptr},
      {"sftp_rename", {{"oldPath", p("f.txt")}, {"newPath", p("full/inner.txt")}}, "Failed to rename: "},
      {"sftp_rename", {{"oldPath", p("f.txt")}, {"newPath", p("g.txt")}}, nullptr},
      {"sftp_delete", {{"path", p("g.txt")}, {"isDir", false}}, nullptr},
  };
  for (auto& r : rows) {
    // The session id goes into a copy, so the failure texts print just the arguments that differ
    // between rows.
    auto args = r.args;
    args["sessionId"] = "o1";
    auto a = call(r.command, args);
    if (!r.failure) {
      EXPECT_TRUE(a.ok) << r.command << " " << r.args.dump() << ": " << a.text;
      EXPECT_EQ(a.text, "null");
    } else {
      // Only the opening words are compared, since the rest comes from the server's answer.
      EXPECT_EQ(a.message().rfind(r.failure, 0), 0u) << r.command << " " << r.args.dump() << ": " << a.text;
    }
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "made"));
  // This file outlived both the attempt to remove its folder, which is not emptied for the caller,
  // and a rename onto its name.
  EXPECT_TRUE(fs::exists(dir.path() / "full" / "inner.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "empty"));
  EXPECT_FALSE(fs::exists(dir.path() / "g.txt"));
  // isDir is required: the dispatcher refuses the call, nothing is removed.
  auto no_flag = call("sftp_delete", {{"sessionId", "o1"}, {"path", p("full/inner.txt")}});
  EXPECT_NE(no_flag.message().find("isDir"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "full" / "inner.txt"));
}

TEST_F(SftpTest, LocalFolderTest) {
  const fs::path base = home.path();
  std::ofstream(base / "file") << "x";
  fs::create_directories(base / "folder");
  // A link to a folder counts as a folder and a link to a file does not, so the check follows
  // links. A missing or empty path answers false rather than failing.
  fs::create_directory_symlink(base / "folder", base / "to-folder");
  fs::create_symlink(base / "file", base / "to-file");
  struct Row {
    fs::path path;
    bool dir;
  } rows[] = {{base / "folder", true},   {base / "file", false},      {base / "missing", false},
              {base / "to-folder", true}, {base / "to-file", false}, {"", false}};
  for (const auto& r : rows)
    EXPECT_EQ(call("is_local_dir", {{"path", r.path.string()}}).json(), r.dir) << r.path;
}

TEST_F(SftpTest, DragOutCopiesLandWholeUnderSafeNames) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  dir.write("report.txt", "first");
  ASSERT_TRUE(retarget("d1", server.port()).ok);
  auto got = call("sftp_download_to_temp", {{"sessionId", "d1"}, {"remotePath", dir.str() + "/report.txt"},
                                            {"fileName", "rep:ort?.txt"}});
  ASSERT_TRUE(got.ok) << got.text;
  const fs::path copy = got.json().get<std::string>();
  // The colon and the question mark each become an underscore; the rest of the name is kept.
  EXPECT_EQ(copy.filename(), "rep_ort_.txt");
  EXPECT_EQ(copy.parent_path().filename(), "vyr-sftp-drag");
  EXPECT_EQ(slurp(copy), "first");
  // The same name again replaces the copy.
  dir.write("report.txt", "second");
  ASSERT_TRUE(call("sftp_download_to_temp", {{"sessionId", "d1"}, {"remotePath", dir.str() + "/report.txt"},
                                             {"fileName", "rep:ort?.txt"}})
                  .ok);
  // The path returned by the first call is still valid, as the same name leads to the same file.
  EXPECT_EQ(slurp(copy), "second");
  // A failed read leaves the earlier copy alone and nothing half-written beside it.
  auto failed = call("sftp_download_to_temp", {{"sessionId", "d1"}, {"remotePath", dir.str() + "/none"},
                                               {"fileName", "rep:ort?.txt"}});
  EXPECT_EQ(failed.message().rfind("Failed to read file: ", 0), 0u) << failed.message();
  EXPECT_EQ(slurp(copy), "second");
  // The whole folder is listed, so a leftover under any other name would show. This also means the
  // drag folder must hold nothing else while the test runs.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(copy.parent_path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"rep_ort_.txt"});

  // The clean-up by size counts what it removed.
  auto cleaned = call("sftp_cleanup_temp", {{"maxAgeSecs", 3600}, {"maxTotalBytes", 0}});
  ASSERT_TRUE(cleaned.ok) << cleaned.text;
  // The copy is far younger than 3600 seconds, so it goes because of the total of 0 bytes allowed.
  // The answer is in bytes, not files: "second" has six.
  EXPECT_EQ(cleaned.json(), 6);
  EXPECT_FALSE(fs::exists(copy));
  // A negative age is refused instead of being taken as a very large or very small one.
  EXPECT_EQ(call("sftp_cleanup_temp", {{"maxAgeSecs", -1}, {"maxTotalBytes", 0}}).ok, false);
}

TEST_F(SftpTest, DragIconComesFromTheResourceFolderFirst) {
  const fs::path resources = home.path() / "res";
  fs::create_directories(resources / "icons");
  std::ofstream(resources / "icons" / "drag-file.png") << "png";
  ::setenv("HALVANE_RESOURCE_DIR", resources.c_str(), 1);
  EXPECT_EQ(call("sftp_drag_icon_path").json(), (resources / "icons" / "drag-file.png").string());
  ::setenv("HALVANE_RESOURCE_DIR", (home.path() / "none").c_str(), 1);
  // The working folder belongs to the whole process, so it is saved here and put back below for
  // the tests that follow.
  const fs::path cwd = fs::current_path();
  // The resource folder now names a place that does not exist, so the icon can be found only under
  // the working folder, at icons/drag-file.png.
  fs::current_path(resources);
  EXPECT_EQ(call("sftp_drag_icon_path").json(), (resources / "icons" / "drag-file.png").string());
  // Neither place holds the icon any more, which leaves the error.
  fs::current_path(home.path());
  EXPECT_EQ(call("sftp_drag_icon_path").message(), "drag-file.png not found");
  fs::current_path(cwd);
  ::unsetenv("HALVANE_RESOURCE_DIR");
}

}  // namespace
}  // namespace halvane::testing
