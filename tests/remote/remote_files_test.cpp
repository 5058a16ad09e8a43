// The remote file tools through the dispatcher: what they refuse before anything runs,
// and, on a real sshd session, what they bring back from files in the test user's home.

#include "remote/exec_ladder.h"
#include "remote/remote_files.h"
#include "remote_fixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace halvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::SshdPeer;

// Sets up what the file tools need: a session in the shared table and a folder of test files that
// the remote user can read. Tests that are refused early use neither.
class RemoteFilesTest : public testing::RemoteTest {
 protected:
  void TearDown() override {
    // Sessions are closed before the folder goes. A test that made no folder leaves tree empty.
    // Removing the tree deletes the links in it but not what they point to, and an error doesn't
    // throw.
    disconnect_registered_sessions();
    std::error_code ec;
    if (!tree.empty()) fs::remove_all(tree, ec);
  }

  ssh::AppHandle app() { return ssh::AppHandle{&harness.runtime, &harness.events}; }

  // A live session of the first test user, registered as the terminal registers one.
  bool open_session(const std::string& id, std::uint16_t port) {
    const auto& user = (*users)[0];
    const ssh::ConnectTarget target{"127.0.0.1", port, ssh::Credentials{user.name, user.password, {}, {}}, 0};
    auto r = run(ssh::connect_ssh_target(app(), id, target));
    if (!r.ok()) {
      // ASSERT macros only work in functions that return void, so the failure is recorded here and
      // the caller stops on the false result.
      ADD_FAILURE() << r.error();
      return false;
    }
    r->connected = true;
    auto locked = std::make_shared<remote::LockedSession>();
    // The result is moved into the shared entry, so the flag has to be set before this.
    locked->value = std::move(*r);
    auto held = ssh_state->sessions->lock.try_lock();
    ssh_state->sessions->value[id] = std::move(locked);
    return true;
  }

  // A folder in the test user's home (the tools refuse /tmp), readable by that user.
  void make_tree() {
    const passwd* pw = ::getpwnam((*users)[0].name.c_str());
    ASSERT_NE(pw, nullptr);
    // mkdtemp replaces the six X in place, so the text must be writable, and afterwards it holds
    // the real name.
    std::string tmpl = std::string(pw->pw_dir) + "/remote-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp gives the folder to this process's user with mode 0700. The tools read as the test
    // user, so it and the home folder are opened to 0755 below.
    tree = tmpl;
    ::chmod(tree.c_str(), 0755);
    ::chmod(pw->pw_dir, 0755);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((tree / rel).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before any tool reads it.
    std::ofstream(tree / rel, std::ios::binary) << content;
    // Opens each folder from the file's own up to and including tree, whatever the umask left. For
    // "src/node_modules/dep.c" these are node_modules, src and tree. The loop ends at tree's
    // parent, which isn't touched.
    for (fs::path p = (tree / rel).parent_path(); p != tree.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod((tree / rel).c_str(), 0644);
  }
  std::string at(const std::string& rel) const { return (tree / rel).string(); }

  fs::path tree;
};

TEST_F(RemoteFilesTest, ArgumentsAndPathsAreRefusedBeforeAnythingRuns) {
  struct Case {
    const char* command;
    json args;
    std::string message;  // exact, or the start of an argument error
  };
  // The session "nowhere" is in no table, so no server is needed. One case has both a glob in its
  // base and a slash in its pattern: the answer is about the base, so that is checked first. A
  // pattern of 501 characters is refused as too long.
  const Case cases[] = {
      {"remote_read_file", {{"sessionId", "nowhere"}, {"path", "/srv/x"}, {"offset", -1}},
       "invalid args `offset` for command `remote_read_file`"},
      {"remote_read_file", {{"sessionId", "nowhere"}, {"path", "/srv/x"}, {"limit", 1.5}},
       "invalid args `limit` for command `remote_read_file`"},
      {"remote_read_file", {{"sessionId", "nowhere"}, {"path", "/srv/x"}, {"maxFileBytes", "10"}},
       "invalid args `maxFileBytes` for command `remote_read_file`"},
      {"remote_read_file", {{"path", "/srv/x"}}, "invalid args `sessionId` for command `remote_read_file`"},
      {"remote_grep_files", {{"sessionId", "nowhere"}, {"path", "/srv"}, {"pattern", "x"}, {"include", "*.log"}},
       "invalid args `include` for command `remote_grep_files`"},
      {"remote_grep_files", {{"sessionId", "nowhere"}, {"path", "/srv"}, {"pattern", "x"}, {"caseSensitive", "yes"}},
       "invalid args `caseSensitive` for command `remote_grep_files`"},
      {"remote_glob_files", {{"sessionId", "nowhere"}, {"path", "/srv"}, {"pattern", "*"}, {"limit", -3}},
       "invalid args `limit` for command `remote_glob_files`"},
      {"remote_discover_services", json::object(), "invalid args `sessionId` for command `remote_discover_services`"},
      // Refusals of the path checks: an unknown session would answer with the ladder's
      // message, so these show that nothing was sent.
      {"remote_read_file", {{"sessionId", "nowhere"}, {"path", "/etc//shadow"}},
       "File path is not allowed for reading: /etc//shadow"},
      {"remote_read_file", {{"sessionId", "nowhere"}, {"path", "/home/u/../../proc/1/environ"}},
       "File path is not allowed for reading: /home/u/../../proc/1/environ"},
      {"remote_read_file", {{"sessionId", "nowhere"}, {"path", "/var/log/*.log"}},
       "File path must be an exact path, not a glob"},
      {"remote_grep_files", {{"sessionId", "nowhere"}, {"path", "/"}, {"pattern", "x"}},
       "Path is not allowed for recursive inspection: /"},
      {"remote_grep_files",
       {{"sessionId", "nowhere"}, {"path", "/srv"}, {"pattern", "x"}, {"include", {"*.log", "conf/app.yml"}}},
       "Pattern must be a file-name glob, not a path"},
      {"remote_grep_files", {{"sessionId", "nowhere"}, {"path", "/srv"}, {"pattern", std::string(501, 'x')}},
       "Search pattern is too long"},
      {"remote_glob_files", {{"sessionId", "nowhere"}, {"path", "/srv/*"}, {"pattern", "a/b"}},
       "Base path must not contain glob characters."},
      {"remote_glob_files", {{"sessionId", "nowhere"}, {"path", "/srv"}, {"pattern", "a/b"}},
       "Pattern must be a file-name glob, not a path"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    // For argument errors only the beginning is given, as the rest of the message describes the
    // value. The refusals of paths and patterns are written out in full.
    EXPECT_TRUE(answer.message().starts_with(c.message)) << answer.message();
  }
}

TEST_F(RemoteFilesTest, LadderFailuresAreReturnedInItsWords) {
  const std::string id = "nowhere";
  const std::string probe = "true";
  // The expected message is taken from the ladder itself, called with the same unknown id, instead
  // of being written here. The test then holds whatever the wording is, as long as each tool
  // passes it on unchanged.
  auto direct = run(remote::ssh_exec_on_session(app(), *ssh_state, *sftp_state, *bridge_state, id, probe));
  ASSERT_FALSE(direct.ok());
  for (const auto& [command, args] :
       {std::pair{"remote_read_file", json{{"sessionId", id}, {"path", "/srv/x"}}},
        std::pair{"remote_grep_files", json{{"sessionId", id}, {"path", "/srv"}, {"pattern", "x"}}},
        std::pair{"remote_glob_files", json{{"sessionId", id}, {"path", "/srv"}, {"pattern", "*"}}},
        std::pair{"remote_discover_services", json{{"sessionId", id}}}}) {
    auto answer = call(command, args);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.message(), direct.error()) << command;
  }
}

TEST_F(RemoteFilesTest, ReadsAWindowOfAFileOnTheServer) {
  REQUIRE_SSHD();
  SshdPeer server;
  make_tree();
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "line " + std::to_string(i) + "\n";
  // The apostrophe and the blanks would break a remote command line in which the path wasn't
  // quoted properly.
  write("it's a file.txt", lines);
  write("app.env", "api_key = 'k-123'\r\nname=app\r\n");
  fs::create_symlink("/proc/self/status", tree / "status-link");
  ASSERT_TRUE(open_session("files-read", server.port()));

  // The blanks around the path are ignored when the file is opened, but the answer repeats the
  // path exactly as it was given.
  const std::string given = "  " + at("it's a file.txt") + " ";
  auto window = call("remote_read_file", {{"sessionId", "files-read"}, {"path", given}, {"offset", 10}, {"limit", 5}});
  ASSERT_TRUE(window.ok) << window.message();
  // The dumped texts are compared, not the values, because only then does the order of the keys
  // count. The content has no line feed after its last line.
  EXPECT_EQ(window.text, nlohmann::ordered_json({{"path", given},
                               {"offset", 10},
                               {"limit", 5},
                               {"content", "line 11\nline 12\nline 13\nline 14\nline 15"},
                               {"truncated", true}})
                             .dump())
      << "keys in this order";

  struct Case {
    std::string path;
    std::string content;
  };
  // In the first case the secret is replaced, the blanks around its equals sign go, and CR LF
  // becomes LF, while the plain name stays. A missing file, a folder and a refused link are no
  // errors: each answers with empty content that isn't truncated.
  const Case cases[] = {
      {at("app.env"), "api_key=[REDACTED]\nname=app"},
      {at("missing.txt"), ""},
      {tree.string(), ""},
      // The user may read its own /proc/self/status; the server-side check refuses it.
      {at("status-link"), ""},
  };
  for (const auto& c : cases) {
    auto r = call("remote_read_file", {{"sessionId", "files-read"}, {"path", c.path}});
    ASSERT_TRUE(r.ok) << r.message();
    EXPECT_EQ(r.json()["content"], c.content) << c.path;
    EXPECT_EQ(r.json()["truncated"], false) << c.path;
    // Used when the call names no limit.
    EXPECT_EQ(r.json()["limit"], 120) << c.path;
  }
}

TEST_F(RemoteFilesTest, SearchesFilesAndNamesAndSurveysTheServer) {
  REQUIRE_SSHD();
  SshdPeer server;
  make_tree();
  write("app.conf", "needle one\npassword=hunter2 needle\n");
  write("notes.log", "NEEDLE log\n");
  // A name with a semicolon would end the command if it reached the remote shell unquoted. It is
  // also used as an include pattern below.
  write("x;id", "needle semi\n");
  write("src/main.c", "needle main\n");
  // This file and the one in cache hold the word too, but folders with these names are skipped by
  // the searches, so neither may turn up.
  write("src/node_modules/dep.c", "needle pruned\n");
  write("cache/c.log", "needle pruned\n");
  ASSERT_TRUE(open_session("files-search", server.port()));

  // Without caseSensitive the search ignores case, which is why "NEEDLE log" is among the hits.
  auto grep = call("remote_grep_files", {{"sessionId", "files-search"}, {"path", tree.string()}, {"pattern", "needle"}});
  ASSERT_TRUE(grep.ok) << grep.message();
  const json found = grep.json();
  // A set makes the comparison independent of the order in which the files are visited.
  std::set<std::string> hits;
  for (const auto& m : found["matches"])
    hits.insert(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()) + ":" +
                m["text"].get<std::string>());
  EXPECT_EQ(hits, (std::set<std::string>{at("app.conf") + ":1:needle one", at("app.conf") + ":2:password=[REDACTED] needle",
                                         at("notes.log") + ":1:NEEDLE log", at("x;id") + ":1:needle semi",
                                         at("src/main.c") + ":1:needle main"}));
  // Two lines in app.conf and one each in notes.log, "x;id" and main.c.
  EXPECT_EQ(found["total"], 5);
  EXPECT_EQ(found["truncated"], false);

  // The include list leaves "x;id" and notes.log, and the case-sensitive search then drops "NEEDLE
  // log". A maximum of 0 still gives one match, and the answer counts as truncated.
  auto only = call("remote_grep_files", {{"sessionId", "files-search"},
                                         {"path", tree.string()},
                                         {"pattern", "needle"},
                                         {"include", {"x;id", "*.log"}},
                                         {"caseSensitive", true},
                                         {"maxMatches", 0}});
  ASSERT_TRUE(only.ok) << only.message();
  EXPECT_EQ(only.json()["matches"].size(), 1u);
  EXPECT_EQ(only.json()["matches"][0]["path"], at("x;id"));
  EXPECT_EQ(only.json()["truncated"], true);

  auto glob = call("remote_glob_files", {{"sessionId", "files-search"}, {"path", tree.string()}, {"pattern", "*.c"}});
  ASSERT_TRUE(glob.ok) << glob.message();
  ASSERT_EQ(glob.json()["matches"].size(), 1u);
  EXPECT_EQ(glob.json()["matches"][0]["path"], at("src/main.c"));
  // The text "needle main" has 11 characters and the line feed makes 12. The other .c file lies in
  // a skipped folder.
  EXPECT_EQ(glob.json()["matches"][0]["size"], 12);
  EXPECT_TRUE(glob.json()["matches"][0]["modified"].is_string());
  EXPECT_EQ(glob.json()["truncated"], false);

  auto missing = call("remote_glob_files", {{"sessionId", "files-search"}, {"path", at("nothing")}, {"pattern", "*"}});
  ASSERT_TRUE(missing.ok) << missing.message();
  // A base that doesn't exist is an empty result and not an error.
  EXPECT_EQ(missing.text, R"({"matches":[],"total":0,"truncated":false})");

  auto survey = call("remote_discover_services", {{"sessionId", "files-search"}});
  ASSERT_TRUE(survey.ok) << survey.message();
  const json report = survey.json();
  const std::string raw = report["raw"];
  EXPECT_NE(raw.find("===HOST===\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("===PATH_HINTS==="), std::string::npos) << raw;
  ASSERT_TRUE(report["pathHints"].is_array());
  // The survey may come across paths anywhere on the server, but none that the path policy
  // restricts may be offered as a hint. The list may be empty.
  for (const auto& hint : report["pathHints"])
    EXPECT_FALSE(safety::is_restricted_system_path(hint.get<std::string>())) << hint;
}

// A link in an allowed folder that leads to a restricted one: find follows a base
// written with a final "/", so each form is judged where it really leads, on the
// server. A link to an allowed folder is still searched.
TEST_F(RemoteFilesTest, ASymlinkedBaseIsJudgedWhereItLeads) {
  REQUIRE_SSHD();
  SshdPeer server;
  make_tree();
  // The link must lead into a folder the policy restricts: /tmp itself, whatever TMPDIR
  // says (mkdtemp makes the name unique).
  std::string tmpl = "/tmp/halvane-restricted-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path restricted = tmpl;
  // A failed ASSERT returns from the test early, so a destructor removes the folder on that way
  // out too. TearDown only knows about tree, and removing that leaves a link's target in place.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{restricted};
  ::chmod(restricted.c_str(), 0755);
  // The folder and the file are made readable for the test user. Otherwise a search would find
  // nothing merely for want of permission, and the zero counts would prove nothing about the
  // policy.
  std::ofstream(restricted / "found.txt") << "needle restricted\n";
  ::chmod((restricted / "found.txt").c_str(), 0644);
  ASSERT_TRUE(fs::path(tmpl).string().starts_with("/tmp/"));
  write("allowed/found.txt", "needle allowed\n");
  fs::create_symlink(restricted, tree / "to-restricted");
  // The opposite case: its target lies inside the test folder, so following a link isn't in itself
  // a reason to refuse.
  fs::create_symlink(tree / "allowed", tree / "to-allowed");
  ASSERT_TRUE(open_session("files-link", server.port()));

  struct Case {
    std::string base;
    std::size_t found;  // files found by each search
  };
  // A slash, "/." and "//" all make the path lead through the link, while the bare name is the
  // link itself. The restricted target must give nothing in each form, and the allowed one shows
  // that a final slash alone doesn't empty the result.
  const Case cases[] = {
      {at("to-restricted") + "/", 0},
      {at("to-restricted") + "/.", 0},
      {at("to-restricted") + "//", 0},
      {at("to-restricted"), 0},
      {at("to-allowed") + "/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto grep = call("remote_grep_files", {{"sessionId", "files-link"}, {"path", c.base}, {"pattern", "needle"}});
    // A refused base isn't reported as an error here: the call succeeds with no matches. Either
    // folder holds one .txt file with one matching line, so the same count fits both searches.
    ASSERT_TRUE(grep.ok) << grep.message();
    EXPECT_EQ(grep.json()["matches"].size(), c.found) << grep.text;
    auto glob = call("remote_glob_files", {{"sessionId", "files-link"}, {"path", c.base}, {"pattern", "*.txt"}});
    ASSERT_TRUE(glob.ok) << glob.message();
    EXPECT_EQ(glob.json()["matches"].size(), c.found) << glob.text;
  }
}

}  // namespace
}  // namespace halvane
