// The SFTP client against a scripted server behind real sshd: stalls, failing or slow
// REALPATH, entries without attributes, announced limits the server enforces, and
// listings of names chosen to climb out of the folder a download lands in.

#include "peers/sftp_fake/sftp_fake_peer.h"
#include "sftp/handle.h"
#include "sftp_fixture.h"

#include <algorithm>

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each server here is a real sshd whose SFTP subsystem runs a scripted peer that stalls, withholds
// data, sends unusual names or announces limits. A test fills in a script, has serve start the
// server, connects or retargets a session to it, and compares the commands' answers and the disk
// with what is expected. Serve also points the script and the record member at the same file, from
// which a test later reads back the requests the server saw. Tests that need the client below the
// commands get it through handle, and the fixture then shares ownership of that handle until it is
// destroyed.
class SftpFakeTest : public SftpTest {
 protected:
  // A server whose every SFTP session runs `script`.
  std::unique_ptr<SshdPeer> serve(SftpFakeScript script) {
    // Set before the subsystem command is built from the script below, since that is how the
    // server learns where to write. The path is fixed per fixture, so a second server in the same
    // test gets the same record file.
    script.record = files.path() / "record.jsonl";
    record = *script.record;
    SshdOptions o;
    o.sftp_subsystem = sftp_fake_subsystem(script, files.path());
    return std::make_unique<SshdPeer>(o);
  }
  sftp::SftpHandle& handle(const std::string& id) {
    auto h = run(sftp::get_or_open_sftp(ssh::AppHandle{&harness.runtime, &harness.events}, *sftp_state, id));
    if (!h) throw std::runtime_error(h.error());
    // Keeping the shared pointer makes the returned reference outlive a reset of the session
    // during the test.
    held_.push_back(h.value());
    return *h.value();
  }

  SftpFakeFolder files;
  fs::path record;

 private:
  std::vector<std::shared_ptr<sftp::SftpHandle>> held_;
};

TEST_F(SftpFakeTest, StalledVersionExchangeTimesOutOnBothRoutes) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  // A terminal connection exists, so the shared route is tried first and the dedicated one after
  // it. Both meet the same stalled server, and the answer joins the two failures in that order.
  script.stall_init = true;
  auto server = serve(script);
  ASSERT_TRUE(connect("s1", server->port()).ok);
  const auto t0 = Clock::now();
  auto cwd = call("sftp_cwd", {{"sessionId", "s1"}});
  // Two limits of 5 seconds give about 10000 ms. The check below asks for 9500 ms, which leaves
  // slack for timers yet still fails if just one route waited.
  const auto took = Clock::now() - t0;
  EXPECT_EQ(cwd.message(),
            "Shared SFTP channel failed: SFTP session init timed out after 5 seconds; dedicated fallback failed: "
            "SFTP session init timed out after 5 seconds");
  // Two openings of five seconds each (the dedicated one also connects).
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  // A timeout on the shared route marks the session too, not just a refused channel.
  EXPECT_TRUE(run(sftp::is_separate_only_session(*sftp_state, std::string("s1"))));
}

TEST_F(SftpFakeTest, LoginFolderFallsBackWhenRealpathFails) {
  REQUIRE_SSHD();
  // An error answer and an empty answer must lead to the same fallback. Each round has its own
  // server and session id, so no handle of the first round can answer in the second.
  for (auto mode : {SftpFakeRealpath::Fail, SftpFakeRealpath::Empty}) {
    SftpFakeScript script;
    script.realpath = mode;
    auto server = serve(script);
    const std::string id = mode == SftpFakeRealpath::Fail ? "fail" : "empty";
    ASSERT_TRUE(retarget(id, server->port()).ok);
    auto cwd = call("sftp_cwd", {{"sessionId", id}});
    ASSERT_TRUE(cwd.ok) << cwd.text;
    EXPECT_EQ(cwd.json(), "/home") << id;
    // The fallback is the login folder too.
    EXPECT_EQ(call("sftp_cd", {{"sessionId", id}, {"path", "~"}}).message().rfind("Path not found: ", 0), 0u);
    // Drops the handle while its server still runs, because the server is destroyed at the end of
    // this round, well before the tear-down resets the session.
    call("sftp_reset", {{"sessionId", id}});
  }
}

TEST_F(SftpFakeTest, RealpathAfterTheDeadlineFailsTheOpening) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  // 7 seconds lies past the 5 second limit for the whole opening. The retargeted session has no
  // terminal connection, so the message comes without the part about a shared channel.
  script.realpath_delay = std::chrono::milliseconds(7000);
  auto server = serve(script);
  ASSERT_TRUE(retarget("slow", server->port()).ok);
  auto cwd = call("sftp_cwd", {{"sessionId", "slow"}});
  EXPECT_EQ(cwd.message(), "SFTP session init timed out after 5 seconds");
}

TEST_F(SftpFakeTest, EntriesWithoutAttributesListAsPlainFiles) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  script.strip_readdir_attrs = true;
  auto server = serve(script);
  RemoteFolder dir(user().name);
  // A real folder on disk, yet the row below says is_dir false, because without attributes nothing
  // tells it from a file. Likewise the five bytes of the file are listed as size 0.
  dir.mkdir("folder");
  dir.write("file", "12345");
  ASSERT_TRUE(retarget("bare", server->port()).ok);
  auto listed = call("sftp_list", {{"sessionId", "bare"}, {"path", dir.str()}});
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.json(), nlohmann::json::parse(R"([
    {"name":"file","is_dir":false,"size":0,"modified":"","permissions":"---------"},
    {"name":"folder","is_dir":false,"size":0,"modified":"","permissions":"---------"}])"));
}

TEST_F(SftpFakeTest, AHostileListingWritesNothingOutsideTheDownloadFolder) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  // The length 5 is passed for the name with a NUL, because building the string from the literal
  // alone would stop at the NUL and leave just "nul".
  script.readdir_extra_names = {"../.bashrc", "a/b",  "x\ny", ".", "..", std::string("nul\0x", 5), "/tmp/abs",
                                "esc\x1B]0;title\x07", "back\\slash", "plain-extra"};
  auto server = serve(script);
  RemoteFolder dir(user().name);
  dir.write("file", "from the server");
  ASSERT_TRUE(retarget("hostile", server->port()).ok);

  const std::string dropped = "[sftp_list] dropped an entry whose name is not a plain file name: ";
  // Taken before the listing, so that only lines logged from here on are compared.
  const std::size_t logged_before = logs->matching(dropped).size();
  auto listed = call("sftp_list", {{"sessionId", "hostile"}, {"path", dir.str()}});
  ASSERT_TRUE(listed.ok) << listed.text;
  std::vector<std::string> names;
  for (const auto& row : listed.json()) names.push_back(row["name"]);
  // Ten names were added and two of them survive beside the real file. A backslash is an ordinary
  // character in a POSIX file name, so that entry stays.
  EXPECT_EQ(names, (std::vector<std::string>{"back\\slash", "file", "plain-extra"}));
  // Each refused name is said once, escaped so that it cannot forge a log line.
  std::vector<std::string> said;
  const auto lines = logs->matching(dropped);
  for (std::size_t i = logged_before; i < lines.size(); ++i)
    said.push_back(lines[i].substr(lines[i].find(dropped) + dropped.size()));
  // Sorted because the order of the entries is the server's. Six names are reported: "." and ".."
  // are left out of the listing without a log line.
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"../.bashrc", "/tmp/abs", "a/b", "esc\\x1b]0;title\\x07", "nul\\x00x",
                                            "x\\ny"}));

  // The destinations a name or a planted link could make of the chosen folder.
  const fs::path down = home.path() / "down";
  fs::create_directories(down);
  const fs::path outside = home.path() / ".bashrc";
  std::ofstream(outside) << "original";
  // Opening this path for writing in the usual way would follow the link and overwrite the file
  // outside; the next link would create one there.
  fs::create_symlink(outside, down / "file");
  fs::create_symlink(home.path() / "made-outside", down / "dangling");
  struct Case {
    const char* name;
    std::string local_path;
    std::string message;
  };
  // Shared by four cases: two hold "..", while "/." and a closing "/" leave no file name to write
  // to.
  const std::string climbs =
      "Failed to create local file: the local path must end in a file name and must not hold \"..\"";
  const Case cases[] = {
      {"a link to a file outside", (down / "file").string(),
       "Failed to create local file: the destination is a symbolic link"},
      {"a link to nothing yet", (down / "dangling").string(),
       "Failed to create local file: the destination is a symbolic link"},
      {"a name that climbs", down.string() + "/../.bashrc", climbs},
      {"the parent itself", down.string() + "/..", climbs},
      {"the folder itself", down.string() + "/.", climbs},
      {"no name at all", down.string() + "/", climbs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("sftp_download",
                  {{"sessionId", "hostile"}, {"remotePath", dir.str() + "/file"}, {"localPath", c.local_path}});
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(slurp(outside), "original");
  // The status is taken without following links, so a link left at that place would count as
  // present too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / "made-outside")));
  // A refusal leaves the planted link as it was, neither replaced nor removed.
  EXPECT_TRUE(fs::is_symlink(down / "file"));
  // A plain name in the folder still downloads.
  ASSERT_TRUE(call("sftp_download", {{"sessionId", "hostile"}, {"remotePath", dir.str() + "/file"},
                                     {"localPath", (down / "plain").string()}})
                  .ok);
  EXPECT_EQ(slurp(down / "plain"), "from the server");
}

TEST_F(SftpFakeTest, TransfersKeepWithinAnnouncedLimits) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  // In order: packet length, read length, write length and open handles, as the checks below use
  // them.
  script.announce_limits = SftpFakeLimits{34000, 10000, 12000, 4};
  auto server = serve(script);
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("lim", server->port()).ok);
  const fs::path local = home.path() / "one.bin";
  // 3145745 bytes are no multiple of either block size: reads of 10000 would end with 5745 bytes
  // and writes of 12000 with 1745, so a short last block is covered.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The product alone would repeat every 256 bytes. Mixing in i >> 9 changes the pattern every 512
  // bytes, so blocks landing at the wrong offset show up in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::ofstream(local, std::ios::binary) << content;
  auto up = call("sftp_upload", {{"sessionId", "lim"}, {"localPath", local.string()},
                                 {"remotePath", dir.str() + "/one.bin"}});
  ASSERT_TRUE(up.ok) << up.text;
  EXPECT_EQ(slurp(dir.path() / "one.bin"), content);
  const fs::path back = home.path() / "back.bin";
  auto down = call("sftp_download", {{"sessionId", "lim"}, {"remotePath", dir.str() + "/one.bin"},
                                     {"localPath", back.string()}});
  ASSERT_TRUE(down.ok) << down.text;
  EXPECT_EQ(slurp(back), content);

  const auto r = read_sftp_fake_record(record);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(r.violations.empty()) << r.violations.front().message;
  const auto reads = r.of_type(5);
  const auto writes = r.of_type(6);
  // Without these two checks the loops over reads and writes would pass on an empty record.
  ASSERT_FALSE(reads.empty());
  ASSERT_FALSE(writes.empty());
  for (const auto& q : reads) EXPECT_LE(*q.read_len, 10000u);
  for (const auto& q : writes) EXPECT_LE(*q.write_len, 12000u);
  // An SFTP length field does not count its own four bytes, so a len of 33996 already fills a
  // packet of 34000.
  for (const auto& q : r.requests) EXPECT_LE(q.len + 4u, 34000u);
  // The copies kept several requests in flight.
  EXPECT_GT(r.max_outstanding(), 4u);
  // The limits request was part of the opening.
  bool asked = false;
  for (const auto& q : r.of_type(200)) asked = asked || q.extension == "limits@openssh.com";
  EXPECT_TRUE(asked);
}

TEST_F(SftpFakeTest, OpenHandlesStayWithinTheServersLimit) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  // Just the handle count is limited here.
  script.announce_limits = SftpFakeLimits{0, 0, 0, 1};
  auto server = serve(script);
  RemoteFolder dir(user().name);
  dir.write("a", "a");
  ASSERT_TRUE(retarget("h", server->port()).ok);
  auto& h = handle("h");
  EXPECT_EQ(h.sftp_client->limits().max_open_handles, 1u);
  const std::string path = dir.str() + "/a";
  auto first = run(h.sftp_client->open(path, sftp::kOpenRead));
  ASSERT_TRUE(first) << first.error().message;
  // The first handle is still open, so this one is refused. The empty violations list at the end
  // shows that the client held it back rather than let the server refuse it.
  auto second = run(h.sftp_client->open(path, sftp::kOpenRead));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "the server allows at most 1 open handles");
  // Closing gives the single place back; without it the third open would fail like the second.
  auto closed = run(first.value()->close());
  EXPECT_TRUE(closed);
  auto third = run(h.sftp_client->open(path, sftp::kOpenRead));
  EXPECT_TRUE(third);
  EXPECT_TRUE(read_sftp_fake_record(record).violations.empty());
}

TEST_F(SftpFakeTest, HungServerFailsTheRequestWithinItsLimit) {
  REQUIRE_SSHD();
  SftpFakeScript script;
  // The opening's REALPATH and the listing's OPENDIR pass; its first READDIR hangs.
  script.stall_after_requests = 2;
  auto server = serve(script);
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("hung", server->port()).ok);
  // Opens the handle first, so REALPATH is already counted and the time of the opening stays out
  // of the measurement.
  ASSERT_TRUE(call("sftp_cwd", {{"sessionId", "hung"}}).ok);
  const auto t0 = Clock::now();
  auto listed = start("sftp_list", {{"sessionId", "hung"}, {"path", dir.str()}});
  // A command behind it on the same session waits for the handle, then fails too.
  auto behind = start("sftp_exists", {{"sessionId", "hung"}, {"path", dir.str()}});
  // 180 seconds leave room for two limits of 60 seconds one after the other, as the second command
  // may start its own only when the first gives up.
  auto answer = listed.wait(std::chrono::seconds(180));
  EXPECT_EQ(answer.message(), "Failed to list directory: SFTP request timed out after 60 seconds");
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(59));
  auto second = behind.wait(std::chrono::seconds(180));
  EXPECT_EQ(second.message(), "Failed to check path: SFTP request timed out after 60 seconds");
  // The broken handle stays until the front end drops it.
  ASSERT_TRUE(call("sftp_reset", {{"sessionId", "hung"}}).ok);
}

}  // namespace
}  // namespace halvane::testing
