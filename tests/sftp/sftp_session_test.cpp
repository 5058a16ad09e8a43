// Getting a session's SFTP handle (shared channel, dedicated fallback, route marks) and
// the working-folder and target commands, against real OpenSSH sshd.

#include "sftp/handle.h"
#include "sftp/working_dir.h"
#include "sftp_fixture.h"

#include <pwd.h>

namespace halvane::testing {
namespace {

// A session's SFTP handle is obtained by its first command, either over the terminal's own
// connection or over a dedicated one, and these tests follow which route is taken and what is
// remembered. Connect gives a session both routes, while retarget gives it just the dedicated one.
// The route shows in the log lines, so many checks count or search those, and the expected login
// folder is read from the password database, which works because sshd runs on this machine. Later
// tests change the working folder, where each step starts from the place the previous one reached.
std::string home_of(const std::string& user) { return ::getpwnam(user.c_str())->pw_dir; }

// Pure string work without a server: the result is the path the server is then asked to resolve,
// so "a/../b" stays unresolved and doubled slashes are left in.
TEST(ResolveCdTarget, FollowsTheLeadingCharacters) {
  struct Row {
    const char* path;
    const char* working;
    const char* home;
    const char* asked;
  } rows[] = {
      {"~", "/srv", "/home/u", "/home/u"},
      {"~/", "/srv", "/home/u", "/home/u"},
      {"/var/log", "/srv", "/home/u", "/var/log"},
      {"~/projects", "/srv", "/home/user/", "/home/user/projects"},
      {"~/projects", "/srv", "/home/user//", "/home/user/projects"},
      {"logs", "/", "/home/u", "//logs"},
      {"", "/srv", "/home/u", "/srv/"},
      {"~root", "/srv", "/home/u", "/srv/~root"},
      {"a/../b", "/srv", "/home/u", "/srv/a/../b"},
  };
  // Only "~" alone or before a slash means the home folder, so "~root" is an ordinary relative
  // name. Slashes at the end of home are dropped before joining, while the working folder always
  // gets one added: "/" and "logs" give "//logs", and an empty path gives "/srv/".
  for (const auto& r : rows) EXPECT_EQ(sftp::resolve_cd_target(r.path, r.working, r.home), r.asked) << r.path;
}

TEST_F(SftpTest, SharedChannelOpensOnTheTerminalConnection) {
  REQUIRE_SSHD();
  SshdPeer server;
  ASSERT_TRUE(connect("s1", server.port()).ok);
  // Two first commands at once: one opening, one handle.
  auto a = start("sftp_cwd", {{"sessionId", "s1"}});
  // Started without waiting for the first, so both can find the session without a handle.
  auto b = start("sftp_cwd", {{"sessionId", "s1"}});
  auto ra = a.wait();
  auto rb = b.wait();
  ASSERT_TRUE(ra.ok) << ra.text;
  ASSERT_TRUE(rb.ok) << rb.text;
  EXPECT_EQ(ra.json(), home_of(user().name));
  EXPECT_EQ(rb.json(), home_of(user().name));
  // Exactly one start line for two commands: the second must have used the first one's opening
  // instead of making its own.
  EXPECT_EQ(logs->matching("[sftp_connect] start mode=shared session=s1 target=127.0.0.1:" +
                           std::to_string(server.port()) + " user=" + user().name)
                .size(),
            1u);
  EXPECT_TRUE(logs->has("[sftp_connect] ready mode=shared session=s1"));
  // The terminal keeps working beside the SFTP channel.
  auto exec = call("ssh_exec", {{"sessionId", "s1"}, {"command", "echo still-here"}});
  ASSERT_TRUE(exec.ok) << exec.text;
  EXPECT_NE(exec.text.find("still-here"), std::string::npos);
}

TEST_F(SftpTest, UnknownOrDisconnectedSessionHasNoHandle) {
  REQUIRE_SSHD();
  SshdPeer server;
  ASSERT_TRUE(connect("s1", server.port()).ok);
  // Opens and caches a handle first, so the last check shows that disconnecting also ends the use
  // of a cached handle.
  ASSERT_TRUE(call("sftp_cwd", {{"sessionId", "s1"}}).ok);
  EXPECT_EQ(call("sftp_cwd", {{"sessionId", "nobody"}}).message(), "SFTP connection info not found");
  ASSERT_TRUE(call("ssh_disconnect", {{"sessionId", "s1"}}).ok);
  EXPECT_EQ(call("sftp_cwd", {{"sessionId", "s1"}}).message(), "SFTP connection info not found");
}

TEST_F(SftpTest, OneSessionPerConnectionFallsBackToADedicatedConnectionAndRemembersIt) {
  REQUIRE_SSHD();
  SshdOptions o;
  // The terminal already takes the one session that sshd allows per connection, so the SFTP
  // channel on that connection is refused, while a new connection has its own free place.
  o.max_sessions = 1;
  SshdPeer server(o);
  ASSERT_TRUE(connect("s1", server.port()).ok);
  auto cwd = call("sftp_cwd", {{"sessionId", "s1"}});
  ASSERT_TRUE(cwd.ok) << cwd.text;
  EXPECT_EQ(cwd.json(), home_of(user().name));
  EXPECT_TRUE(logs->has("[sftp_connect] failed mode=shared session=s1"));
  EXPECT_TRUE(logs->has("Failed to open SFTP channel: "));
  EXPECT_TRUE(logs->has("[sftp_connect] ready mode=dedicated-fallback session=s1"));
  // The mark is set although the command itself succeeded, so later openings can skip the route
  // that failed.
  EXPECT_TRUE(run(sftp::is_separate_only_session(*sftp_state, std::string("s1"))));
  EXPECT_EQ(logs->matching("[ssh_route] session=s1 switching to separate connections only").size(), 1u);

  // After a reset the shared channel is not tried again, and the mark is not logged twice.
  ASSERT_TRUE(call("sftp_reset", {{"sessionId", "s1"}}).ok);
  EXPECT_TRUE(logs->has("[sftp_reset] dropped cached SFTP handle session=s1"));
  ASSERT_TRUE(call("sftp_cwd", {{"sessionId", "s1"}}).ok);
  EXPECT_TRUE(logs->has("[sftp_connect] separate-only route already detected for session=s1"));
  // Still the one line from before the reset, which shows that the shared route was not even
  // started.
  EXPECT_EQ(logs->matching("[sftp_connect] start mode=shared session=s1").size(), 1u);
  EXPECT_EQ(logs->matching("[ssh_route] session=s1 switching to separate connections only").size(), 1u);
}

TEST_F(SftpTest, ServerWithoutTheSubsystemFailsBothWays) {
  REQUIRE_SSHD();
  SshdOptions o;
  // Leaves sshd without an SFTP subsystem: channels open, but the request for SFTP on them fails
  // on either route.
  o.sftp_subsystem = std::nullopt;
  SshdPeer server(o);
  ASSERT_TRUE(connect("s1", server.port()).ok);
  auto cwd = call("sftp_cwd", {{"sessionId", "s1"}});
  ASSERT_FALSE(cwd.ok);
  const std::string m = cwd.message();
  // Position 0 means the message begins with the shared route's failure; the dedicated one must
  // follow it after the semicolon.
  EXPECT_EQ(m.rfind("Shared SFTP channel failed: SFTP subsystem request failed: ", 0), 0u) << m;
  EXPECT_NE(m.find("; dedicated fallback failed: SFTP subsystem request failed: "), std::string::npos) << m;
  // A refused subsystem counts as a refused channel.
  EXPECT_TRUE(run(sftp::is_separate_only_session(*sftp_state, std::string("s1"))));
  // Nothing was cached: the next call tries again (dedicated only now) and fails alone.
  auto again = call("sftp_cwd", {{"sessionId", "s1"}});
  // With the mark set only one route is left, so the message holds its failure alone, without the
  // words about the shared channel.
  EXPECT_EQ(again.message().rfind("SFTP subsystem request failed: ", 0), 0u) << again.message();
}

TEST_F(SftpTest, RetargetOpensADedicatedConnectionAndKeepsTheMarks) {
  REQUIRE_SSHD();
  SshdPeer server;
  ASSERT_TRUE(retarget("r1", server.port()).ok);
  EXPECT_TRUE(logs->has("[sftp_retarget] session=r1 target=127.0.0.1:" + std::to_string(server.port()) +
                        " user=" + user().name));
  // The target is logged with its user name, but the password must appear in none of these lines.
  for (const auto& l : logs->matching("[sftp_retarget]")) EXPECT_EQ(l.find(user().password), std::string::npos);
  auto cwd = call("sftp_cwd", {{"sessionId", "r1"}});
  ASSERT_TRUE(cwd.ok) << cwd.text;
  EXPECT_EQ(cwd.json(), home_of(user().name));
  EXPECT_TRUE(logs->has("[sftp_connect] shared transport unavailable session=r1, using dedicated fallback"));
  EXPECT_TRUE(logs->has("[sftp_connect] start mode=dedicated-fallback session=r1 target=127.0.0.1:" +
                        std::to_string(server.port()) + " user=" + user().name + " jump=-"));

  // A wrong password shows only when a connection is built.
  ASSERT_TRUE(retarget("r1", server.port(), {{"password", "wrong"}}).ok);
  auto bad = call("sftp_cwd", {{"sessionId", "r1"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.message().find("Authentication failed"), std::string::npos) << bad.message();
}

TEST_F(SftpTest, RetargetThroughAJumpHostUsesItsDefaults) {
  REQUIRE_SSHD();
  SshdPeer target;
  // A second sshd, so that each hop has its own port and its own log.
  SshdPeer jump;
  // No jump user given: "root" is used, which the jump server must accept by key.
  jump.authorize("root", users->at(0).public_keys.at(0));
  // Neither a jump user nor a jump password is given. The key content is the private half of the
  // key authorized for root above.
  ASSERT_TRUE(retarget("j1", target.port(),
                       {{"jumpHost", "127.0.0.1"},
                        {"jumpPort", jump.port()},
                        {"jumpKeyContent", users->at(0).private_key}})
                  .ok);
  auto cwd = call("sftp_cwd", {{"sessionId", "j1"}});
  ASSERT_TRUE(cwd.ok) << cwd.text;
  EXPECT_TRUE(logs->has("jump=127.0.0.1:" + std::to_string(jump.port())));
  // The jump server's own log proves that the connection went through it and logged in as root;
  // the client's log line only shows what was intended.
  EXPECT_NE(jump.log_text().find("for root from"), std::string::npos);
}

TEST_F(SftpTest, ChangeDirectoryResolvesOnTheServer) {
  REQUIRE_SSHD();
  SshdPeer server;
  RemoteFolder dir(user().name);
  dir.mkdir("sub/deeper");
  dir.write("file.txt", "x");
  ASSERT_TRUE(retarget("c1", server.port()).ok);
  const std::string home = home_of(user().name);
  // The order of the rows matters. After "sub/deeper", ".." leads to "sub", and the empty path
  // stays there. The two failing rows start from the login folder and must leave it as it is.
  struct Row {
    std::string path;
    std::string want;  // the new working folder, or the failure's opening words
    bool ok;
  } rows[] = {
      {"~", home, true},
      {dir.str() + "/sub/../sub/deeper", dir.str() + "/sub/deeper", true},
      {"..", dir.str() + "/sub", true},
      {"", dir.str() + "/sub", true},
      {"~/", home, true},
      {dir.str() + "/file.txt", "Not a directory: ", false},
      {dir.str() + "/missing/deeper", "Path not found: ", false},
      {"/var/log", "/var/log", true},
  };
  for (const auto& r : rows) {
    // Read before each change, so a failing row can be compared with the place it started from.
    const auto before = call("sftp_cwd", {{"sessionId", "c1"}}).json().get<std::string>();
    auto cd = call("sftp_cd", {{"sessionId", "c1"}, {"path", r.path}});
    if (r.ok) {
      ASSERT_TRUE(cd.ok) << r.path << ": " << cd.text;
      EXPECT_EQ(cd.json(), r.want) << r.path;
      // Asked again in a separate call, to show that the new folder was stored and not just
      // returned.
      EXPECT_EQ(call("sftp_cwd", {{"sessionId", "c1"}}).json(), r.want);
    } else {
      EXPECT_EQ(cd.message().rfind(r.want, 0), 0u) << r.path << ": " << cd.message();
      EXPECT_EQ(call("sftp_cwd", {{"sessionId", "c1"}}).json(), before) << "a failed cd moved";
    }
  }
  // A reset starts the next handle at the login folder again.
  ASSERT_TRUE(call("sftp_reset", {{"sessionId", "c1"}}).ok);
  EXPECT_EQ(call("sftp_cwd", {{"sessionId", "c1"}}).json(), home);
  // Resetting a session that has no handle succeeds and logs the same line, so callers need not
  // check first.
  EXPECT_TRUE(call("sftp_reset", {{"sessionId", "never-had-one"}}).ok);
  EXPECT_TRUE(logs->has("[sftp_reset] dropped cached SFTP handle session=never-had-one"));
}

}  // namespace
}  // namespace halvane::testing
