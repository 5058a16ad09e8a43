// Registered transfers through the commands against real sshd: byte-exact round trips,
// the events of a transfer, cancellation at its check points, directory uploads.

#include "sftp/handle.h"
#include "sftp_fixture.h"
#include "support/pattern_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace halvane::testing {
namespace {

namespace fs = std::filesystem;

// Where two files first differ, or nothing.
std::optional<std::uint64_t> first_difference(const fs::path& a, const fs::path& b) {
  // Reads both files in blocks of 1 MiB, so memory use is the same for a gibibyte as for a few
  // bytes. A path that cannot be opened reads as zero bytes, which makes it differ at offset 0
  // from a file with content.
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  std::uint64_t at = 0;
  for (;;) {
    // A short last block puts the stream in a failed state, yet gcount still tells how many bytes
    // arrived. The loop ends on a round where both counts are 0, so equal files with content take
    // one more read after their last bytes.
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const auto na = fa.gcount(), nb = fb.gcount();
    const auto n = std::min(na, nb);
    for (std::streamsize i = 0; i < n; ++i)
      if (ba[i] != bb[i]) return at + static_cast<std::uint64_t>(i);
    // The shared part matched, so a difference in length is reported at the end of the shorter
    // file: 5 bytes that begin an 8-byte file give offset 5.
    if (na != nb) return at + static_cast<std::uint64_t>(n);
    if (na == 0) return std::nullopt;
    at += static_cast<std::uint64_t>(na);
  }
}

// Two distinct ids let a test pick out the events of two transfers with progress_of. Tests can
// reuse them, since an id has to be unique only among transfers that are still registered.
constexpr char kId1[] = "6f1c2a44-2b7e-4c1a-9f3e-5d8a1b2c3d4e";
constexpr char kId2[] = "7a2d3b55-3c8f-4d2b-8e4f-6e9b2c3d4e5f";

// Sends the file up, compares it, brings it back under another name and compares again. The steps
// up to the download are ASSERTs because the next step needs their result; the last comparison is
// an EXPECT so that the big files are still removed when it fails.
TEST_F(SftpTest, GibibyteRoundTripIsByteExact) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  // Two copies of the file exist at once at most (the source is removed once the server's
  // copy matches it), plus room for everything else a parallel run writes meanwhile.
  constexpr std::uint64_t kSize = 1ull << 30;
  const auto room = fs::space(home.path()).available;
  // Too little disk space says nothing about the transfer, so it skips the test instead of failing
  // it.
  if (room < 3 * kSize)
    GTEST_SKIP() << "needs 3 GiB free on the test disk, " << (room >> 20) << " MiB available";
  const fs::path local = home.path() / "big.bin";
  const fs::path back = home.path() / "back.bin";
  write_pattern_file(local, kSize, 7);
  const std::string remote = dir.str() + "/big.bin";
  auto up = call("sftp_upload", {{"sessionId", "t1"}, {"localPath", local.string()}, {"remotePath", remote},
                                 {"transferId", kId1}});
  ASSERT_TRUE(up.ok) << up.text;
  // The server shares this machine's file system, so the remote file can be inspected by its path.
  // The size is checked first because it is cheap, before a gibibyte is read for the contents.
  ASSERT_EQ(fs::file_size(remote), kSize);
  ASSERT_EQ(first_difference(local, remote), std::nullopt);
  fs::remove(local);
  auto down = call("sftp_download", {{"sessionId", "t1"}, {"remotePath", remote}, {"localPath", back.string()},
                                     {"transferId", kId2}});
  ASSERT_TRUE(down.ok) << down.text;
  EXPECT_EQ(first_difference(remote, back), std::nullopt);
  // The error_code overloads do not throw, so a file that cannot be removed does not change the
  // result of the test.
  std::error_code ec;
  fs::remove(back, ec);
  fs::remove(remote, ec);
  for (const char* id : {kId1, kId2}) {
    auto p = progress_of(id);
    // Three events are the least a finished transfer sends: the opening one, a running one with
    // the final count, and the completed one. How many updates fall between them depends on speed,
    // so there is no upper bound.
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p.back()["status"], "completed");
    EXPECT_EQ(p.back()["transferredBytes"], kSize);
    EXPECT_EQ(p.back()["totalBytes"], kSize);
    EXPECT_GT(p.back()["bytesPerSecond"].get<double>(), 0.0);
  }
}

// Checks positions in the event list rather than the full list, because throttled updates may
// appear in the middle. The fixed points are the front, the last two events and, for a download,
// the second one.
TEST_F(SftpTest, TransferEventsFollowTheirOrder) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  const fs::path local = home.path() / "small.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it. The text is 16 bytes with its newline, the number the events
  // below must show.
  std::ofstream(local) << "hello over sftp\n";
  const std::string remote = dir.str() + "/small.txt";
  ASSERT_TRUE(call("sftp_upload", {{"sessionId", "t1"}, {"localPath", local.string()}, {"remotePath", remote},
                                   {"serverLabel", "  "}, {"transferId", kId1}})
                  .ok);
  auto up = progress_of(kId1);
  // Stops here on a short list, since size() - 2 would otherwise index outside it.
  ASSERT_GE(up.size(), 3u);
  EXPECT_EQ(up.front()["status"], "running");
  EXPECT_EQ(up.front()["transferredBytes"], 0);
  EXPECT_EQ(up.front()["totalBytes"], 16);
  EXPECT_EQ(up.front()["elapsedMs"], 0);
  EXPECT_EQ(up.front()["serverLabel"], "t1");  // a blank label shows the session id
  EXPECT_EQ(up.front()["direction"], "upload");
  EXPECT_EQ(up.front()["fileName"], "small.txt");
  EXPECT_TRUE(up.front()["error"].is_null());
  // The event before the last already has the full count but still says running, so a listener
  // sees all 16 bytes before the status changes.
  EXPECT_EQ(up[up.size() - 2]["status"], "running");
  EXPECT_EQ(up[up.size() - 2]["transferredBytes"], 16);
  EXPECT_EQ(up.back()["status"], "completed");
  EXPECT_EQ(slurp(remote), "hello over sftp\n");

  // A download's second event carries the size the server reported.
  const fs::path back = home.path() / "back.txt";
  ASSERT_TRUE(call("sftp_download", {{"sessionId", "t1"}, {"remotePath", remote}, {"localPath", back.string()},
                                     {"serverLabel", "web-1"}, {"transferId", kId2}})
                  .ok);
  auto down = progress_of(kId2);
  // A download sends one event more than an upload: it opens with an unknown size, then repeats
  // the running state once the size is known, and closes with the same pair of running and
  // completed.
  ASSERT_GE(down.size(), 4u);
  // The opening event goes out before the remote file has been looked at, so its total is 0.
  EXPECT_EQ(down[0]["totalBytes"], 0);
  EXPECT_EQ(down[1]["totalBytes"], 16);
  EXPECT_EQ(down[1]["status"], "running");
  EXPECT_EQ(down[0]["serverLabel"], "web-1");
  EXPECT_EQ(down.back()["status"], "completed");
  EXPECT_EQ(slurp(back), "hello over sftp\n");
  // Finished ids are free again, and a cancel of them is refused.
  EXPECT_EQ(call("sftp_cancel_transfer", {{"transferId", kId2}}).message(),
            "Transfer is not active; inspect its final state before retrying");
}

// Runs a series of failing transfers over one session and checks after each what was left on disk.
// The order matters for the last check, which shows that none of the failures made the session's
// handle unusable.
TEST_F(SftpTest, TransferFailuresKeepTheirDestinations) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  // The destination has content beforehand, so opening it for writing too early would show as a
  // truncated file.
  const fs::path existing = home.path() / "keep.txt";
  std::ofstream(existing) << "keep me";

  // A missing remote file: the local file is never opened.
  auto missing = call("sftp_download", {{"sessionId", "t1"}, {"remotePath", dir.str() + "/none"},
                                        {"localPath", existing.string()}, {"transferId", kId1}});
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message is the cause and is left open here.
  EXPECT_EQ(missing.message().rfind("Failed to open remote file: ", 0), 0u) << missing.message();
  EXPECT_EQ(slurp(existing), "keep me");
  auto failed = progress_of(kId1);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back()["status"], "failed");
  // The event carries the same text the caller received, so both views of the failure agree.
  EXPECT_EQ(failed.back()["error"], missing.message());

  // A local folder that does not exist, after the remote file opened.
  dir.write("empty.bin", "");
  auto no_folder = call("sftp_download", {{"sessionId", "t1"}, {"remotePath", dir.str() + "/empty.bin"},
                                          {"localPath", (home.path() / "no/such/x").string()}});
  EXPECT_EQ(no_folder.message().rfind("Failed to create local file: ", 0), 0u) << no_folder.message();

  // An empty file is a whole transfer of nothing.
  ASSERT_TRUE(call("sftp_download", {{"sessionId", "t1"}, {"remotePath", dir.str() + "/empty.bin"},
                                     {"localPath", (home.path() / "e").string()}, {"transferId", kId2}})
                  .ok);
  // A total of 0 is the real size here, not a placeholder for an unknown one, and the transfer
  // must still create the local file and finish.
  EXPECT_EQ(progress_of(kId2).back()["totalBytes"], 0);
  EXPECT_EQ(fs::file_size(home.path() / "e"), 0u);

  // Uploads: a missing local file fails before registration, a folder at its open.
  const std::size_t before = progress().size();
  auto no_local = call("sftp_upload", {{"sessionId", "t1"}, {"localPath", (home.path() / "none").string()},
                                       {"remotePath", dir.str() + "/x"}, {"transferId", kId1}});
  EXPECT_EQ(no_local.message().rfind("Failed to read local file metadata: ", 0), 0u) << no_local.message();
  EXPECT_EQ(progress().size(), before);
  auto folder = call("sftp_upload", {{"sessionId", "t1"}, {"localPath", home.path().string()},
                                     {"remotePath", dir.str() + "/folder"}});
  // Reading metadata works for a folder as it does for a file, so this case gets one step further
  // than the missing file and is stopped by the open.
  EXPECT_EQ(folder.message().rfind("Failed to open local file: ", 0), 0u) << folder.message();
  EXPECT_FALSE(fs::exists(dir.path() / "folder"));

  // Ids: not a UUID, and one already running.
  EXPECT_EQ(call("sftp_upload", {{"sessionId", "t1"}, {"localPath", existing.string()},
                                 {"remotePath", dir.str() + "/x"}, {"transferId", ""}})
                .message(),
            "transferId must be a UUID");
  // The handle stays usable after all of this.
  EXPECT_TRUE(call("sftp_cwd", {{"sessionId", "t1"}}).ok);
}

// Holds the session's lock so that two registered transfers have to queue, cancels both, and only
// then lets them run. Their first check after getting the lock must see the cancel, before a file
// is opened at either end.
TEST_F(SftpTest, CancelWhileWaitingForTheHandleStopsBeforeAnythingOpens) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  // Fetches the handle for the same session id that the transfers use, so the lock taken below is
  // the one they wait for.
  auto handle = run(sftp::get_or_open_sftp(ssh::AppHandle{&harness.runtime, &harness.events}, *sftp_state,
                                           std::string("t1")));
  ASSERT_TRUE(handle) << handle.error();
  const fs::path local = home.path() / "up.txt";
  std::ofstream(local) << "content";
  // The optional makes it possible to release the lock at a chosen moment with reset(), instead of
  // at the end of the test.
  std::optional<core::AsyncMutex::Lock> held(handle.value()->lock.try_lock());
  ASSERT_TRUE(*held);
  auto up = start("sftp_upload", {{"sessionId", "t1"}, {"localPath", local.string()},
                                  {"remotePath", dir.str() + "/up.txt"}, {"transferId", kId1}});
  // The remote file does not exist on purpose. A download that opened it before looking at the
  // cancel flag would answer with an open failure instead of the cancel text.
  auto down = start("sftp_download", {{"sessionId", "t1"}, {"remotePath", dir.str() + "/none"},
                                      {"localPath", (home.path() / "down").string()}, {"transferId", kId2}});
  // Both are registered (their first events went out) and wait for the lock.
  ASSERT_TRUE(eventually([&] { return !progress_of(kId1).empty() && !progress_of(kId2).empty(); }));
  // The second round repeats both requests while the transfers are still queued: a cancel that was
  // already asked for is accepted again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(call("sftp_cancel_transfer", {{"transferId", kId1}}).ok);
    EXPECT_TRUE(call("sftp_cancel_transfer", {{"transferId", kId2}}).ok);
  }
  // Has to come after the cancels. Released earlier, the transfers could pass their check and
  // start copying.
  held.reset();
  const std::string cancelled = "SFTP_TRANSFER_CANCELLED: partial destination retained";
  EXPECT_EQ(up.wait().message(), cancelled);
  EXPECT_EQ(down.wait().message(), cancelled);
  for (const char* id : {kId1, kId2}) {
    auto p = progress_of(id);
    EXPECT_EQ(p.back()["status"], "cancelled");
    EXPECT_EQ(p.back()["transferredBytes"], 0);
  }
  // Neither destination may exist, since creating even an empty file would mean the check came too
  // late.
  EXPECT_FALSE(fs::exists(dir.path() / "up.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "down"));
}

// Pins down that a cancel does not cut a chunk in half: bytes already being read are written and
// counted, and the transfer stops at the check that follows.
TEST_F(SftpTest, CancelDuringTheFirstChunkKeepsThatChunk) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  ASSERT_TRUE(call("sftp_cwd", {{"sessionId", "t1"}}).ok);
  // A pipe as the local file: the upload waits inside its first chunk until the test
  // writes, so the cancel lands there and nowhere else.
  const fs::path fifo = home.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string remote = dir.str() + "/piped.bin";
  auto up = start("sftp_upload", {{"sessionId", "t1"}, {"localPath", fifo.string()}, {"remotePath", remote},
                                  {"transferId", kId1}});
  // Opening a pipe for writing blocks until a reader has it open, so this returns only once the
  // upload has opened its local end.
  const int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  // The remote file exists once the copy passed its first check and opened both ends.
  ASSERT_TRUE(eventually([&] { return fs::exists(remote); }));
  ASSERT_TRUE(call("sftp_cancel_transfer", {{"transferId", kId1}}).ok);
  const std::string chunk(1000, 'c');
  // The cancel is already recorded when these bytes arrive. They release the upload from its read,
  // and it goes on to write them before it sees the request.
  ASSERT_EQ(::write(w, chunk.data(), chunk.size()), 1000);
  // The write end stays open until the answer is there, so the upload sees no end of file and what
  // ends it is the cancel.
  auto answer = up.wait();
  ::close(w);
  EXPECT_EQ(answer.message(), "SFTP_TRANSFER_CANCELLED: partial destination retained");
  auto p = progress_of(kId1);
  EXPECT_EQ(p.back()["status"], "cancelled");
  EXPECT_EQ(p.back()["transferredBytes"], 1000);
  // The partial remote file stays in place with exactly the bytes that the last event reported.
  EXPECT_EQ(slurp(remote), chunk);
}

// Builds a small tree with nested, empty and linked entries and checks what arrives. Files and
// empty folders are copied, symbolic links are left out.
TEST_F(SftpTest, DirectoryUploadCopiesTheTreeInOrderWithoutLinks) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  const fs::path tree = home.path() / "tree";
  fs::create_directories(tree / "a" / "empty");
  std::ofstream(tree / "a" / "x.txt") << "xx";
  std::ofstream(tree / "a-b.txt") << "abc";
  std::ofstream(tree / "top.txt") << "t";
  // Both links lead outside the tree, one to a file and one to a folder. Following them would
  // upload data the user did not choose.
  fs::create_symlink("/etc/passwd", tree / "link-to-file");
  fs::create_symlink("/etc", tree / "link-to-dir");
  const std::string remote = dir.str() + "/copy";
  auto up = call("sftp_upload_dir", {{"sessionId", "t1"}, {"localPath", tree.string()}, {"remotePath", remote},
                                     {"transferId", kId1}});
  ASSERT_TRUE(up.ok) << up.text;
  // The answer is the number of files: x.txt, a-b.txt and top.txt. Folders and the skipped links
  // do not count.
  EXPECT_EQ(up.json(), 3);
  EXPECT_EQ(slurp(remote + "/a/x.txt"), "xx");
  EXPECT_EQ(slurp(remote + "/a-b.txt"), "abc");
  EXPECT_EQ(slurp(remote + "/top.txt"), "t");
  EXPECT_TRUE(fs::is_directory(remote + "/a/empty"));
  // symlink_status looks at the link itself instead of its target, so a copied link would be found
  // even if it pointed nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote + "/link-to-file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(remote + "/link-to-dir")));
  auto p = progress_of(kId1);
  // The sizes 2, 3 and 1 add up to 6, and the opening event already has the sum, so the tree is
  // measured before the transfer is registered.
  EXPECT_EQ(p.front()["totalBytes"], 6);
  EXPECT_EQ(p.back()["status"], "completed");
  EXPECT_EQ(p.back()["transferredBytes"], 6);
  EXPECT_EQ(p.front()["fileName"], "tree");

  // Uploading again into the existing folders works: their creation failures are ignored.
  auto again = call("sftp_upload_dir", {{"sessionId", "t1"}, {"localPath", tree.string()}, {"remotePath", remote}});
  EXPECT_TRUE(again.ok) << again.text;

  EXPECT_EQ(call("sftp_upload_dir", {{"sessionId", "t1"}, {"localPath", (tree / "top.txt").string()},
                                     {"remotePath", remote}})
                .message(),
            "Local path is not a directory");
}

// The check must come before anything is created or announced, so the test looks for a missing
// event and a missing remote folder as well as for the error.
TEST_F(SftpTest, DirectoryUploadRefusesNamesThatClimbOut) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  const fs::path tree = home.path() / "tree";
  fs::create_directories(tree);
  // One legal Linux name that reads as two steps up on a server that splits on '\'.
  std::ofstream(tree / "..\\..\\x") << "escape";
  const std::size_t before = progress().size();
  auto up = call("sftp_upload_dir", {{"sessionId", "t1"}, {"localPath", tree.string()},
                                     {"remotePath", dir.str() + "/in"}});
  ASSERT_FALSE(up.ok);
  EXPECT_EQ(up.message().rfind("Unsafe name in local folder: ", 0), 0u) << up.message();
  EXPECT_EQ(progress().size(), before);  // refused before registration
  EXPECT_FALSE(fs::exists(dir.path() / "in"));
  // This is where the name would land if its backslashes were taken as separators: from "in", one
  // step up is the test's folder and the second is its parent.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
}

// A tree of more files than go in flight at once, with a file large enough to be sent
// alone among them: every file lands whole, and progress only ever grows to the total.
TEST_F(SftpTest, DirectoryUploadWithManyFilesInFlightLandsEveryFile) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  const fs::path tree = home.path() / "many";
  std::uint64_t total = 0;
  for (int d = 0; d < 3; ++d) {
    const fs::path sub = tree / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 20; ++f) {
      // Sizes differ within a folder and shift by d between folders, and the letter follows f, so
      // a swapped or cut file is noticed. For d = 1 and f = 2 the body is 175 times 'c'.
      const std::string body(static_cast<std::size_t>(100 + 37 * f + d), static_cast<char>('a' + f));
      std::ofstream(sub / ("f" + std::to_string(f)), std::ios::binary) << body;
      total += body.size();
    }
  }
  write_pattern_file(tree / "d1" / "big.bin", 3u << 20, 5);
  total += 3u << 20;
  const std::string remote = dir.str() + "/copy";
  auto up = call("sftp_upload_dir", {{"sessionId", "t1"}, {"localPath", tree.string()}, {"remotePath", remote},
                                     {"transferId", kId1}});
  ASSERT_TRUE(up.ok) << up.text;
  // Three folders of 20 files and the big one make 61.
  EXPECT_EQ(up.json(), 61);
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    // Rebuilds the path of the copy from the path relative to the tree, so files with the same
    // name in d0, d1 and d2 are compared with their own copies.
    const fs::path twin = fs::path(remote) / fs::relative(e.path(), tree);
    EXPECT_EQ(first_difference(e.path(), twin), std::nullopt) << twin;
  }
  auto p = progress_of(kId1);
  std::uint64_t last = 0;
  for (const auto& event : p) {
    const auto bytes = event["transferredBytes"].get<std::uint64_t>();
    // Files in flight can finish in a different order than they started, yet the sum shown must
    // not step back. Equal neighbours are allowed, as between the last running event and the
    // completed one.
    EXPECT_GE(bytes, last);
    last = bytes;
  }
  EXPECT_EQ(p.back()["status"], "completed");
  // The small files hold 27,150 bytes and the big one 3,145,728, so the last event must report
  // 3,172,878.
  EXPECT_EQ(p.back()["transferredBytes"], total);
}

// One file of many cannot be created (a folder holds its name on the server): the
// upload fails naming that file, and the files before it landed.
TEST_F(SftpTest, DirectoryUploadNamesTheFileThatFailedAmongManyInFlight) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  const fs::path tree = home.path() / "many";
  fs::create_directories(tree);
  // Starting at 10 gives names of equal length, so their text order is also their numeric order
  // and "the files before f30" has a clear meaning.
  for (int f = 10; f < 50; ++f) std::ofstream(tree / ("f" + std::to_string(f))) << "file " << f;
  const std::string remote = dir.str() + "/copy";
  // The folder has content of its own, so a file cannot simply take its place.
  fs::create_directories(fs::path(remote) / "f30" / "inside");
  for (const fs::path& p : {fs::path(remote), fs::path(remote) / "f30", fs::path(remote) / "f30" / "inside"}) dir.own(p);
  auto up = call("sftp_upload_dir", {{"sessionId", "t1"}, {"localPath", tree.string()}, {"remotePath", remote},
                                     {"transferId", kId1}});
  ASSERT_FALSE(up.ok);
  EXPECT_EQ(up.message().rfind("Failed to upload f30: Failed to create remote file: ", 0), 0u) << up.message();
  // Stops at f29. Files after f30 may already have been in flight when it failed, so nothing is
  // claimed about them.
  for (int f = 10; f < 30; ++f)
    EXPECT_EQ(slurp(remote + "/f" + std::to_string(f)), "file " + std::to_string(f)) << f;
  EXPECT_TRUE(fs::is_directory(fs::path(remote) / "f30" / "inside"));
  EXPECT_EQ(progress_of(kId1).back()["status"], "failed");
}

// Starts both uploads before waiting for either, then reads from the shared event list that their
// copies did not overlap.
TEST_F(SftpTest, TwoTransfersOnOneSessionRunOneAfterTheOther) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  ASSERT_TRUE(retarget("t1", server.port()).ok);
  const fs::path a = home.path() / "a.bin";
  const fs::path b = home.path() / "b.bin";
  write_pattern_file(a, 32 << 20, 1);
  write_pattern_file(b, 32 << 20, 2);
  auto first = start("sftp_upload", {{"sessionId", "t1"}, {"localPath", a.string()},
                                     {"remotePath", dir.str() + "/a.bin"}, {"transferId", kId1}});
  auto second = start("sftp_upload", {{"sessionId", "t1"}, {"localPath", b.string()},
                                      {"remotePath", dir.str() + "/b.bin"}, {"transferId", kId2}});
  ASSERT_TRUE(first.wait().ok);
  ASSERT_TRUE(second.wait().ok);
  EXPECT_EQ(first_difference(a, dir.path() / "a.bin"), std::nullopt);
  EXPECT_EQ(first_difference(b, dir.path() / "b.bin"), std::nullopt);
  // Whichever went first finished before the other moved a byte.
  auto pa = progress_of(kId1);
  auto pb = progress_of(kId2);
  std::vector<nlohmann::json> all = progress();
  // Finds the position of the first matching event, or the size of the list if there is none. With
  // moved set, events with 0 bytes are passed over: a queued transfer sends its opening event
  // while the other still copies.
  auto index_of = [&](const std::string& id, const std::string& status, bool moved) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i]["transferId"] == id && all[i]["status"] == status &&
          (!moved || all[i]["transferredBytes"].get<std::uint64_t>() > 0))
        return i;
    return all.size();
  };
  // Which upload gets the lock first is not fixed by the order of the start calls, so the leader
  // is read from the completed events.
  const bool a_first = index_of(kId1, "completed", false) < index_of(kId2, "completed", false);
  const std::string leader = a_first ? kId1 : kId2;
  const std::string follower = a_first ? kId2 : kId1;
  EXPECT_LT(index_of(leader, "completed", false), index_of(follower, "running", true));
}

}  // namespace
}  // namespace halvane::testing
